"""The dashboard page in headless Chromium, driven through chromedriver's W3C WebDriver protocol
over plain HTTP (no client library): the page must show the virtual board's ports, chart and event
log as they change, and the bridge's loss and return."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
PORTS = range(8)

# Everything the checks look at, read in one round trip.
SNAPSHOT_JS = """
const text = (id) => document.getElementById(id).textContent;
const banner = document.getElementById('banner');
return {
  cards: [...document.querySelectorAll('#ports .card')].map((c) => ({
    port: Number(c.dataset.port), state: c.dataset.state, classes: [...c.classList],
    power: c.querySelector('.power').textContent, pdClass: c.querySelector('.class').textContent,
    reason: c.querySelector('.reason').textContent, reasonEvent: c.querySelector('.reason').dataset.event || null,
    age: c.querySelector('.age').textContent})),
  points: Number(document.getElementById('chart').dataset.points),
  canvas: document.querySelectorAll('#chart canvas').length,
  series: [...document.querySelectorAll('#chart .u-legend .u-series .u-label')].slice(1).map((e) => e.textContent),
  events: [...document.querySelectorAll('#events > li')].map((li) => ({
    id: li.dataset.id, port: li.querySelector('.port').textContent, name: li.querySelector('.name').textContent,
    count: Number(li.dataset.count || 1), highlighted: li.classList.contains('fault')})),
  banner: {hidden: banner.hidden, kind: banner.dataset.kind || null, text: banner.textContent},
  facts: {bridge: text('bridge'), model: text('model'), address: text('address')},
  power: text('power'),
  alarms: {hidden: document.getElementById('alarms').hidden,
           events: [...document.querySelectorAll('#alarm-list > li')].map((li) => li.dataset.event),
           text: document.getElementById('alarm-list').textContent},
  widths: {page: document.documentElement.scrollWidth, window: window.innerWidth,
           log: document.getElementById('events').scrollWidth, logBox: document.getElementById('events').clientWidth},
};
"""


def artifacts():
    path = os.environ.get("VANTREL_TEST_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "vantrel-test-artifacts")
    os.makedirs(path, exist_ok=True)
    return path


class Browser:
    """Headless Chromium under a chromedriver of its own, in a process group of its own so that
    nothing outlives the test, with a profile in a fresh temporary directory."""

    def __init__(self, name="dashboard", width=1400, height=1000):
        self.name = name  # of the screenshot kept when a wait fails
        self.width, self.height = width, height
        self.tmp = tempfile.mkdtemp(prefix="vantrel_chromium_")
        self.session = None
        self.log_path = os.path.join(self.tmp, "chromedriver.log")
        # Chromium's configuration and crash reports go to the temporary directory too, not $HOME.
        env = dict(os.environ, XDG_CONFIG_HOME=self.tmp, XDG_CACHE_HOME=self.tmp)
        with open(self.log_path, "w") as log:
            self.driver = subprocess.Popen([CHROMEDRIVER, "--port=0"], stdout=log, stderr=subprocess.STDOUT,
                                           env=env, start_new_session=True)
        try:
            self._start()
        except BaseException:
            self.quit()
            raise

    def _start(self):
        # chromedriver picks a free port and names it in its banner.
        end = time.monotonic() + 20
        while True:
            with open(self.log_path) as f:
                m = re.search(r"started successfully on port (\d+)", f.read())
            if m:
                break
            if self.driver.poll() is not None or time.monotonic() > end:
                with open(self.log_path) as f:
                    raise AssertionError(f"chromedriver did not start (exit code {self.driver.poll()}): {f.read()}")
            time.sleep(0.05)
        self.base = f"http://127.0.0.1:{m.group(1)}"
        args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-extensions", f"--window-size={max(self.width, 500)},{self.height}",
                "--user-data-dir=" + os.path.join(self.tmp, "profile")]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        options = {"binary": CHROMIUM, "args": args}
        if self.width < 500:
            # Headless windows are at least 500 px wide: a phone's width is emulated instead.
            options["mobileEmulation"] = {"deviceMetrics": {"width": self.width, "height": self.height, "pixelRatio": 1}}
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": options,
            "goog:loggingPrefs": {"browser": "ALL"},
            "timeouts": {"pageLoad": 20000, "script": 10000},
        }}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def s(self, path):
        return f"/session/{self.session}{path}"

    def open(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def js(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def snapshot(self):
        return self.js(SNAPSHOT_JS)

    def screenshot(self, name):
        path = os.path.join(artifacts(), name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", self.s("/screenshot"))))
        return path

    def wait_for(self, check, what, timeout=20, step=0.2):
        """Polls the page's snapshot until `check(snapshot)` holds; that snapshot. On time-out a
        screenshot of the page is kept and the last snapshot is in the message."""
        end = time.monotonic() + timeout
        while True:
            snap = self.snapshot()
            if check(snap):
                return snap
            if time.monotonic() > end:
                shot = self.screenshot(f"{self.name}_failed.png")
                raise AssertionError(f"page: not {what} within {timeout} s (screenshot {shot}); last seen:\n"
                                     + json.dumps(snap, indent=1))
            time.sleep(step)

    def console_errors(self):
        """The browser console's errors since the last call; a missing /favicon.ico is no fault of
        the page."""
        entries = self.call("POST", self.s("/se/log"), {"type": "browser"})
        return [e["message"] for e in entries if e["level"] == "SEVERE" and "favicon.ico" not in e["message"]]

    def quit(self):
        try:
            if self.session is not None and self.driver.poll() is None:
                self.call("DELETE", self.s(""), timeout=10)
        except Exception:
            pass  # the process group goes below whatever state it is in
        finally:
            self.session = None
            # chromedriver first, then whatever is left of its group (Chromium's processes, or a
            # chromedriver that did not go).
            try:
                os.killpg(self.driver.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.driver.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.driver.wait()
            # Chromium's crash handlers leave the group on their own; they are known by the directory.
            for pid in processes_naming(self.tmp):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            shutil.rmtree(self.tmp, ignore_errors=True)


def processes_naming(text):
    """The processes with `text` on their command line."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read() and int(entry) != os.getpid():
                    found.append(int(entry))
        except OSError:
            pass
    return found


@pytest.fixture
def browser(request):
    if not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER):
        pytest.skip(f"needs {CHROMIUM} and chromedriver (Debian: chromium, chromium-driver; scripts/setup installs them)")
    size = getattr(request, "param", {})  # a test may ask for its window's size with indirect parametrization
    b = Browser(request.node.name, **size)
    try:
        yield b
    finally:
        b.quit()


def card_power(card):
    m = re.match(r"\s*(-?\d+(?:\.\d+)?)", card["power"])
    return float(m.group(1)) if m else None


def powered(snap):
    return {c["port"] for c in snap["cards"] if c["state"] == "powered"}


def check_cards(snap, expected):
    """Every port has one card, in port order, whose class agrees with its state; the ports of
    `expected` (port -> (W, PD class shown)) are powered and show their draw and class, the others
    are not powered."""
    assert [c["port"] for c in snap["cards"]] == list(PORTS), snap["cards"]
    for c in snap["cards"]:
        states = [k for k in c["classes"] if k.startswith("state-")]
        assert states == [f"state-{c['state']}"], c
        if c["port"] in expected:
            assert c["state"] == "powered", c
            watts, pd_class = expected[c["port"]]
            assert card_power(c) == pytest.approx(watts, abs=0.15), c
            assert c["pdClass"] == pd_class, c
        else:
            assert c["state"] != "powered", c


def check_event_order(snap):
    """Each event once, newest (highest number) first."""
    ids = [e["id"] for e in snap["events"]]
    assert all(i is not None and i.isdigit() for i in ids), ids
    numbers = [int(i) for i in ids]
    assert numbers == sorted(set(numbers), reverse=True), numbers


def has_event(snap, port, name):
    return any(e["port"] == f"Port {port}" and e["name"] == name for e in snap["events"])


def test_ports_chart_and_events_follow_the_board(browser, serve):
    s = serve("dash_ports.json", "--interval", "0.5")
    browser.open(s.url + "/")

    at_start = {1: (5.5, "Class 2"), 4: (11.0, "Class 3"), 6: (3.2, "Class 1")}
    # The power-ups before the page was opened come from the server's recent events, fetched beside
    # the samples: whichever answer comes first, the page shows both.
    snap = browser.wait_for(lambda p: len(p["cards"]) == 8 and powered(p) == set(at_start) and p["points"] > 0
                            and all(has_event(p, port, "power_on") for port in at_start),
                            "showing ports 1, 4 and 6 powered, with their power_on events")
    check_cards(snap, at_start)
    assert snap["facts"] == {"bridge": "FT260 FT0001", "model": "PX8814", "address": "0x20"}
    assert snap["banner"]["hidden"], snap["banner"]
    assert snap["canvas"] > 0
    assert not has_event(snap, 3, "power_on"), snap["events"]

    # The chart moves: a point per pass.
    first = snap["points"]
    second = browser.wait_for(lambda p: p["points"] >= first + 2, "adding points to the chart")["points"]

    # The PD plugged while the page is open: its card and a live event.
    s.cue("plug3")
    snap = browser.wait_for(lambda p: 3 in powered(p) and has_event(p, 3, "power_on"),
                            "showing port 3 powered with its power_on event")
    check_cards(snap, {**at_start, 3: (9.5, "Class 3")})
    check_event_order(snap)
    assert snap["points"] > second
    browser.screenshot("dashboard.png")
    assert browser.console_errors() == []


def test_banner_shows_the_bridge_pulled_and_plugged_back(browser, serve):
    s = serve("dash_bridge.json", "--interval", "0.5")
    browser.open(s.url + "/")
    ports = {0: (9.5, "Class 3"), 5: (5.5, "Class 2")}

    snap = browser.wait_for(lambda p: len(p["cards"]) == 8 and powered(p) == set(ports), "showing ports 0 and 5 powered")
    check_cards(snap, ports)
    assert snap["banner"]["hidden"], snap["banner"]

    # Pulled: the banner says so; the cards keep their places, greyed, without their old figures
    # and with the age of the last good read.
    s.cue("pull")
    snap = browser.wait_for(lambda p: not p["banner"]["hidden"], "showing the banner")
    assert snap["banner"]["kind"] == "bridge", snap["banner"]
    assert snap["banner"]["text"].startswith("Bridge disconnected"), snap["banner"]
    assert all("stale" in c["classes"] for c in snap["cards"]), snap["cards"]
    assert all(card_power(c) is None and c["age"].startswith("last read ") for c in snap["cards"]), snap["cards"]
    assert snap["power"] == "—", snap["power"]
    browser.screenshot("dashboard_bridge_lost.png")

    # Plugged back: the server reopens it within its back-off and the page recovers.
    s.cue("replug")
    snap = browser.wait_for(lambda p: p["banner"]["hidden"] and powered(p) == set(ports)
                            and not any("stale" in c["classes"] for c in p["cards"]),
                            "back to ports 0 and 5 powered without the banner")
    check_cards(snap, ports)
    assert browser.console_errors() == []

    # The server itself gone: the other banner, while the page tries again.
    s.proc.send_signal(signal.SIGTERM)
    snap = browser.wait_for(lambda p: not p["banner"]["hidden"], "showing the banner for the server")
    assert snap["banner"]["kind"] == "server", snap["banner"]


def test_page_opened_before_the_bridge_is_in_catches_up(browser, serve):
    s = serve("dash_late_bridge.json", "--interval", "0.5")
    browser.open(s.url + "/")
    # The server has read no chip yet: no ports to chart, no chip to name.
    browser.wait_for(lambda p: p["banner"]["kind"] == "bridge" and not p["banner"]["hidden"], "showing the bridge banner")

    # Plugged in: the header names it and the chart gets a series per port.
    s.cue("in")
    snap = browser.wait_for(lambda p: p["banner"]["hidden"] and powered(p) == {2} and len(p["series"]) == 8
                            and p["facts"]["model"] == "PX8814", "showing the chip once the bridge is in")
    check_cards(snap, {2: (9.0, "Class 3")})
    assert snap["facts"] == {"bridge": "FT260 FT0001", "model": "PX8814", "address": "0x20"}
    assert snap["series"] == [f"Port {p}" for p in PORTS]
    assert has_event(snap, 2, "power_on"), snap["events"]
    assert browser.console_errors() == []


def test_the_demo_board_live(browser, serve):
    """The demo's own scenario, as `scripts/demo vantrel serve` runs it: PDs come and go, the cards
    and the chart follow."""
    demo = os.path.join(os.path.dirname(__file__), "..", "..", "vboard", "scenarios", "auto_ft260.json")
    s = serve(os.path.abspath(demo), "--interval", "0.5")
    browser.open(s.url + "/")
    # 18 to 28 s and 42 to 53 s in: ports 1, 2 and 3 powered, port 0's PD gone. A wait of 40 s from
    # any moment meets one of the two.
    snap = browser.wait_for(lambda p: {1, 2, 3} <= powered(p) and has_event(p, 0, "power_off"),
                            "showing the demo's PDs come and go", timeout=40)
    port3 = next(c for c in snap["cards"] if c["port"] == 3)
    assert card_power(port3) == pytest.approx(6.0, abs=0.15) and port3["pdClass"] == "Class 0", port3
    first = snap["points"]
    browser.wait_for(lambda p: p["points"] >= first + 2, "adding points to the chart")
    assert browser.console_errors() == []


def test_a_chip_that_does_not_answer_is_told_from_a_pulled_bridge(browser, serve):
    s = serve("dash_chip_silent.json", "--interval", "0.5")
    browser.open(s.url + "/")
    browser.wait_for(lambda p: len(p["cards"]) == 8 and powered(p) == {3}, "showing port 3 powered")

    # The bridge stays in and answers; the chip behind it does not.
    s.cue("silent")
    snap = browser.wait_for(lambda p: p["banner"]["kind"] == "chip" and not p["banner"]["hidden"],
                            "showing the chip's banner")
    assert snap["banner"]["text"].startswith("The chip does not answer"), snap["banner"]
    assert re.search(r"NAK|no chip answers at 0x20", snap["banner"]["text"]), snap["banner"]
    assert all("stale" in c["classes"] and card_power(c) is None for c in snap["cards"]), snap["cards"]
    assert browser.console_errors() == []


def alarm_events(snap):
    return set(snap["alarms"]["events"])


def test_chip_alarms_and_fault_reasons(browser, serve):
    """An over-temperature, then a supply sag on top of it: the banner names both with their time,
    the cards the chip turned off say why, and the empty ports stay calm."""
    s = serve("dash_alarms.json", "--interval", "0.5")
    browser.open(s.url + "/")
    ports = {0: (9.5, "Class 3"), 5: (5.5, "Class 2")}
    # The normal state first: no alarm, though a chip latches its supply's under-voltage at power-up.
    snap = browser.wait_for(lambda p: len(p["cards"]) == 8 and powered(p) == set(ports) and "/" in p["power"],
                            "showing ports 0 and 5 powered with the power against the budget")
    check_cards(snap, ports)
    assert snap["alarms"]["hidden"], snap["alarms"]
    assert snap["power"] == "15.0 / 62 W", snap["power"]
    assert {c["port"]: c["state"] for c in snap["cards"] if c["port"] not in ports} == \
        {p: "empty" for p in PORTS if p not in ports}, snap["cards"]
    assert all(c["reason"] == "" for c in snap["cards"]), snap["cards"]

    s.cue("overheat")
    snap = browser.wait_for(lambda p: alarm_events(p) == {"over_temp"} and not p["alarms"]["hidden"]
                            and all(c["reasonEvent"] == "over_temp" for c in p["cards"] if c["port"] in ports),
                            "showing the over-temperature in the banner and on the cards of ports 0 and 5")
    assert re.search(r"Over-temperature · quads 0, 1 · since \d\d:\d\d:\d\d", snap["alarms"]["text"]), snap["alarms"]
    for c in snap["cards"]:
        if c["port"] in ports:
            assert c["state"] == "fault" and re.fullmatch(r"off: over-temperature at \d\d:\d\d:\d\d", c["reason"]), c
        else:
            assert c["state"] == "empty" and c["reason"] == "", c
    assert snap["power"] == "0.0 / 62 W", snap["power"]
    # The supply events stand out in the log too.
    rows = [e for e in snap["events"] if e["name"] == "over_temp"]
    assert rows and all(e["highlighted"] for e in rows), snap["events"]

    s.cue("sag")
    snap = browser.wait_for(lambda p: alarm_events(p) == {"over_temp", "vpwr_uvlo"},
                            "showing the supply sag beside the over-temperature")
    assert "Supply under-voltage (VPWR)" in snap["alarms"]["text"], snap["alarms"]
    assert all(e["highlighted"] for e in snap["events"] if e["name"] == "vpwr_uvlo"), snap["events"]
    assert all(c["state"] == "fault" for c in snap["cards"] if c["port"] in ports), snap["cards"]
    browser.screenshot("dashboard_alarms.png")

    # Both over: the chip powers its PDs again, which ends the alarms.
    s.cue("recover")
    snap = browser.wait_for(lambda p: powered(p) == set(ports) and p["alarms"]["hidden"],
                            "back to ports 0 and 5 powered without alarms")
    check_cards(snap, ports)
    assert all(c["reason"] == "" for c in snap["cards"]), snap["cards"]
    assert browser.console_errors() == []


@pytest.mark.parametrize("browser", [{"width": 360, "height": 780}], indirect=True)
def test_a_repeating_fault_is_one_counted_row_and_the_page_fits_a_phone(browser, serve):
    s = serve("dash_repeats.json", "--interval", "0.5")
    browser.open(s.url + "/")
    snap = browser.wait_for(lambda p: len(p["cards"]) == 8 and powered(p) == {6} and p["points"] > 0,
                            "showing port 6 powered")
    assert snap["widths"]["window"] == 360, snap["widths"]  # the page is as narrow as asked

    # A PD drawing more than its class is cut, detected again and cut anew, every second or so.
    s.cue("overload")
    snap = browser.wait_for(lambda p: any(e["port"] == "Port 2" and e["name"] == "pcut_fault" and e["count"] >= 4
                                          for e in p["events"]),
                            "counting port 2's power cuts in one row", timeout=40)
    cuts = [e for e in snap["events"] if e["port"] == "Port 2" and e["name"] == "pcut_fault"]
    assert len(cuts) == 1 and cuts[0]["highlighted"], snap["events"]
    assert len([e for e in snap["events"] if e["port"] == "Port 2" and e["name"] == "power_off"]) == 1, snap["events"]
    check_event_order(snap)
    port2 = next(c for c in snap["cards"] if c["port"] == 2)
    assert port2["reasonEvent"] == "pcut_fault" or port2["state"] == "powered", port2

    # Nothing wider than the window: no horizontal scroll bar on the page or in the event log.
    assert snap["widths"]["page"] <= snap["widths"]["window"], snap["widths"]
    assert snap["widths"]["log"] <= snap["widths"]["logBox"], snap["widths"]
    browser.screenshot("dashboard_360px.png")
    assert browser.console_errors() == []


def test_each_chip_of_several_has_its_page_and_links_to_the_others(browser, serve):
    s = serve("serve_three_chips.json", "--interval", "0.5", "--address", "0x20,0x24")
    browser.open(s.url + "/?chip=0x24")
    snap = browser.wait_for(lambda p: p["facts"]["model"] == "PX8813" and len(p["series"]) == 8
                            and p["facts"]["address"] == "0x20 PX8814 · 0x24 PX8813", "showing the second chip")
    # The PD is on the first chip: nothing powered here, in the cards or the chart's data.
    assert powered(snap) == set()
    links = browser.js("return [...document.querySelectorAll('#address a')].map((a) => a.getAttribute('href'))")
    assert links == ["?chip=0x20"]
    assert browser.js("return document.querySelector('#address [aria-current=page]').textContent") == "0x24 PX8813"
    browser.js("document.querySelector('#address a').click()")
    # The power-up came before this page opened: it arrives with the server's recent events, which
    # may answer after the first samples.
    snap = browser.wait_for(lambda p: p["facts"]["model"] == "PX8814" and powered(p) == {2}
                            and has_event(p, 2, "power_on"), "showing the first chip and its power-up")
    check_cards(snap, {2: (9.5, "Class 3")})
    assert browser.console_errors() == []
