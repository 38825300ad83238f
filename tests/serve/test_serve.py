"""vantrel serve over HTTP on the virtual board: what it serves, that it only reads, its access rules
and how it lives through a bridge pulled out and plugged back in."""

import json
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import DATA, metric_value, program

# serve_bench.json: the PDs met at the start, and the one plugged 2 s after it.
POWERED = {0: 9.5, 2: 5.5, 5: 3.2}
LATE_PORT, LATE_WATTS = 7, 4.5


def up(served):
    return metric_value(served.metrics(), "vantrel_up") == 1


def test_metrics_show_every_port_and_count_events(serve):
    s = serve("serve_bench.json", "--interval", "0.2")
    s.wait_for(lambda: up(s))
    text = s.metrics()
    base = {"bridge_serial": "FT0001", "chip_address": "0x20"}
    for port in range(8):
        watts = POWERED.get(port, 0.0)
        assert metric_value(text, "vantrel_port_power_watts", port=port, **base) == pytest.approx(watts, abs=0.2), port
        assert metric_value(text, "vantrel_port_power_enabled", port=port) == (1 if port in POWERED else 0)
        assert metric_value(text, "vantrel_port_power_good", port=port) == (1 if port in POWERED else 0)
        # Each state set has exactly one series at 1, and the powered ports' detection is valid.
        for family in ("vantrel_port_detection_status", "vantrel_port_class_status", "vantrel_port_state"):
            ones = [line for line in text.splitlines()
                    if line.startswith(family + "{") and f'port="{port}"' in line and line.endswith(" 1")]
            assert len(ones) == 1, (family, port, ones)
        if port in POWERED:
            assert metric_value(text, "vantrel_port_detection_status", port=port, status="valid") == 1
            assert metric_value(text, "vantrel_port_state", port=port, state="powered") == 1
    assert metric_value(text, "vantrel_port_assigned_class", port=0) == 3
    assert metric_value(text, "vantrel_port_assigned_class", port=1) is None  # nothing assigned to an empty port
    assert metric_value(text, "vantrel_chip_vpwr_volts", quad=0) == pytest.approx(54.0, abs=0.5)
    assert 0 < metric_value(text, "vantrel_chip_temperature_celsius", quad=0) < 100

    # The PD plugged later is counted once, however many passes follow.
    s.wait_for(lambda: metric_value(s.metrics(), "vantrel_port_events_total", port=LATE_PORT, kind="power_on") == 1)
    polls = metric_value(s.metrics(), "vantrel_polls_total")
    # A few more passes, however long they take on a busy machine.
    text = s.wait_for(lambda: (t := s.metrics()) and metric_value(t, "vantrel_polls_total") >= polls + 3 and t)
    assert metric_value(text, "vantrel_port_events_total", port=LATE_PORT, kind="power_on") == 1
    assert metric_value(text, "vantrel_port_power_watts", port=LATE_PORT) == pytest.approx(LATE_WATTS, abs=0.2)
    assert metric_value(text, "vantrel_port_events_total", port=0, kind="power_off") == 0
    assert metric_value(text, "vantrel_bus_errors_total") == 0


def test_status_is_the_command_lines_document(serve):
    s = serve("serve_bench.json")
    doc = s.wait_for(lambda: s.get("/api/v1/status")[0] == 200 and s.json("/api/v1/status"))
    env = dict(os.environ, VANTREL_VBOARD=os.path.join(DATA, "serve_bench.json"))
    cli = json.loads(subprocess.run([program(), "status", "--json"], env=env, capture_output=True, text=True,
                                    check=True).stdout)
    assert doc.keys() == cli.keys()
    assert doc["bridge"] == {"kind": "FT260", "serial": "FT0001"}
    for served_port, cli_port in zip(doc["ports"], cli["ports"]):
        assert served_port.keys() == cli_port.keys()
        for key in ("port", "mode", "detection", "class", "powered", "assigned_class", "power_limit_w"):
            assert served_port[key] == cli_port[key], (served_port["port"], key)
        assert served_port["power_w"] == pytest.approx(cli_port["power_w"], abs=0.2)


def test_events_stream_each_chip_event_once_and_resumes(serve):
    s = serve("serve_bench.json", "--interval", "0.2")
    late = lambda m: m["event"] == "chip" and m["data"]["port"] == LATE_PORT and m["data"]["event"] == "power_on"
    messages = s.sse("/api/v1/events", lambda ms: any(late(m) for m in ms))
    event = next(m for m in messages if late(m))
    assert event["data"]["time"].endswith("Z") and abs(event["data"]["t"] - time.time()) < 30
    ids = [int(m["id"]) for m in messages]
    assert ids == sorted(ids) and len(set(ids)) == len(ids)

    # A client coming back with the id before it gets the event again, and nothing earlier.
    before = int(event["id"]) - 1
    again = s.sse("/api/v1/events", lambda ms: len(ms) >= 1, headers={"Last-Event-ID": str(before)})
    assert again[0]["id"] == event["id"] and again[0]["data"] == event["data"]
    # The same for a first connection that names where to start (the page, after the recent events).
    again = s.sse(f"/api/v1/events?after={before}", lambda ms: len(ms) >= 1)
    assert again[0]["id"] == event["id"]

    recent = s.json("/api/v1/events/recent")
    assert sum(1 for e in recent if e["port"] == LATE_PORT and e["event"] == "power_on") == 1
    assert [e["id"] for e in recent if "id" in e] == sorted(e["id"] for e in recent if "id" in e)


def test_samples_and_history_feed_the_chart(serve):
    s = serve("serve_bench.json", "--interval", "0.2", "--history", "5")
    samples = s.sse("/api/v1/samples", lambda ms: len(ms) >= 3)
    assert [m["event"] for m in samples] == ["sample"] * 3
    times = [m["data"]["t"] for m in samples]
    assert times == sorted(times) and len(set(times)) == 3
    last = samples[-1]["data"]
    assert last["up"] is True
    states = {p["port"]: p["state"] for p in last["ports"]}
    assert {p for p, st in states.items() if st == "powered"} >= set(POWERED)
    assert all(st in ("off", "empty", "detecting", "classified", "powered", "fault") for st in states.values())

    # More passes than the history keeps.
    polls = metric_value(s.metrics(), "vantrel_polls_total")
    s.wait_for(lambda: metric_value(s.metrics(), "vantrel_polls_total") >= polls + 6)
    history = s.json("/api/v1/history")
    assert history["ports"] == list(range(8))
    assert len(history["t"]) == 5 and history["t"] == sorted(history["t"])
    assert all(len(series) == 5 for series in history["power_w"])
    assert history["power_w"][0][-1] == pytest.approx(POWERED[0], abs=0.2)


def test_nothing_served_writes_to_the_chip(serve):
    s = serve("serve_bench.json", "--interval", "0.2")
    s.wait_for(lambda: up(s))
    for path in ("/", "/assets/app.js", "/metrics", "/api/v1/info", "/api/v1/status", "/api/v1/history",
                 "/api/v1/events/recent"):
        assert s.get(path)[0] == 200, path
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        status, headers, _ = s.request(method, "/api/v1/status", body=b"{}")
        assert status == 405 and headers["allow"] == "GET, HEAD", method
    polls = metric_value(s.metrics(), "vantrel_polls_total")
    s.wait_for(lambda: metric_value(s.metrics(), "vantrel_polls_total") >= polls + 2)
    s.stop()
    transfers = s.transfers()
    assert transfers, "the transfer log is empty"
    writes = [t for t in transfers if not t.startswith(("R ", "A "))]
    # The clear-on-read event registers are read (that is how events are taken); nothing is written.
    assert writes == []


def raw_request(s, data):
    with socket.create_connection((s.host, s.port), timeout=10) as sock:
        sock.sendall(data)
        reply = b""
        while b"\r\n" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
    return int(reply.split(b" ")[1]) if reply else None


@pytest.mark.parametrize("request_bytes, statuses", [
    (b"NONSENSE\r\n\r\n", {400}),
    (b"GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n", {404}),
    (b"GET /assets/../../etc/passwd HTTP/1.1\r\nHost: localhost\r\n\r\n", {400, 404}),
    (b"GET /assets/missing.js HTTP/1.1\r\nHost: localhost\r\n\r\n", {404}),
    (b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n", {400, 413, 431}),
    (b"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + b"t" * 100000, {303, 413}),
    (b"GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nLast-Event-ID: \xff\xfe-9\r\nConnection: close\r\n\r\n", {200}),
])
def test_bad_requests_get_an_answer_and_the_server_lives(serve, request_bytes, statuses):
    s = serve("serve_bench.json")
    assert raw_request(s, request_bytes) in statuses
    assert s.get("/metrics")[0] == 200


TOKEN = "s3cret-Token_for.the~bench+/="


def test_token_guards_every_request(serve, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    s = serve("serve_bench.json", "--token-file", str(token_file))
    for path in ("/metrics", "/api/v1/status", "/api/v1/events", "/assets/app.js"):
        status, headers, _ = s.get(path)
        assert status == 401 and headers["www-authenticate"].startswith("Bearer"), path
        assert s.get(path, {"Authorization": "Bearer " + TOKEN[:-1] + "x"})[0] == 401, path
    assert s.get("/metrics", {"Authorization": "Bearer " + TOKEN})[0] == 200

    # A browser: the page asks for the token, a right one is kept in a cookie the page then sends.
    status, _, body = s.get("/")
    assert status == 401 and b'action="/login"' in body
    assert s.request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"}, b"token=wrong")[0] == 401
    status, headers, _ = s.request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"},
                                   ("token=" + TOKEN.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")).encode())
    assert status == 303 and headers["location"] == "/"
    cookie = headers["set-cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    assert s.get("/api/v1/info", {"Cookie": "other=1; " + cookie.split(";")[0]})[0] == 200


@pytest.mark.parametrize("content, message", [
    ("", "cannot read the token"),
    ("short\n", "shorter than 16"),
    ("has spaces inside the token\n", "may hold only"),
    (None, "not a readable file"),
])
def test_unusable_token_files_are_refused(tmp_path, content, message):
    path = tmp_path / "token"
    if content is not None:
        path.write_text(content)
        path.chmod(0o600)
    r = subprocess.run([program(), "serve", "--listen", "127.0.0.1:0", "--token-file", str(path)],
                       env=dict(os.environ, VANTREL_VBOARD=os.path.join(DATA, "serve_bench.json")),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and message in r.stderr and r.stdout == ""


def listening_addresses(port):
    """Local addresses in LISTEN state on `port`, from /proc/net/tcp and tcp6."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            local, state = line.split()[1], line.split()[3]
            address, hexport = local.split(":")
            if state == "0A" and int(hexport, 16) == port:
                found.append(address)
    return found


def test_loopback_unless_told_otherwise(serve):
    s = serve("serve_bench.json", "--listen", "127.0.0.1:0")
    assert listening_addresses(s.port) == ["0100007F"]  # 127.0.0.1, and nothing else
    wide = serve("serve_bench.json", "--listen", "0.0.0.0:0")
    assert listening_addresses(wide.port) == ["00000000"]
    wide.stop()
    assert "without --token-file" in wide.stderr
    # The default is loopback: nothing but the port is given by the default.
    default = subprocess.run([program(), "serve", "--help"], capture_output=True, text=True, check=True).stdout
    assert "127.0.0.1:9881" in default


@pytest.mark.parametrize("args", [
    ["--listen", "nowhere"], ["--listen", "127.0.0.1:70000"], ["--interval", "-1"], ["--history", "1"],
    ["--address", "0x99"],
])
def test_command_line_mistakes(args):
    r = subprocess.run([program(), "serve", *args], env=dict(os.environ, VANTREL_VBOARD=os.path.join(DATA, "serve_bench.json")),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 2, (args, r.stderr)


def test_a_port_in_use_is_an_error(serve):
    s = serve("serve_bench.json")
    r = subprocess.run([program(), "serve", "--listen", f"127.0.0.1:{s.port}"],
                       env=dict(os.environ, VANTREL_VBOARD=os.path.join(DATA, "serve_bench.json")),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "cannot listen" in r.stderr


def test_bridge_out_at_start_pulled_and_plugged_back(serve):
    s = serve("serve_replug.json", "--interval", "0.2")
    status, _, body = s.get("/api/v1/status")
    assert status == 503 and json.loads(body)["up"] is False
    assert metric_value(s.metrics(), "vantrel_up") == 0
    # A page opened now is told at once why there is nothing to show.
    first = s.sse("/api/v1/samples", lambda ms: len(ms) >= 1)[0]["data"]
    assert first["up"] is False and "no bridge" in first["error"] and first["ports"] == []

    s.cue("in")
    s.wait_for(lambda: metric_value(s.metrics(), "vantrel_up") == 1)
    s.cue("out")
    s.wait_for(lambda: metric_value(s.metrics(), "vantrel_up") == 0)
    s.cue("back")

    bridge = lambda m: m["event"] == "bridge"
    port4_on = lambda m: m["event"] == "chip" and m["data"]["port"] == 4 and m["data"]["event"] == "power_on"
    # From the first event on: the bridge missing at the start, in, out and back.
    stream = s.sse("/api/v1/events?after=0", lambda ms: sum(1 for m in ms if bridge(m)) >= 4 and any(port4_on(m) for m in ms),
                   timeout=30)
    states = [m["data"]["up"] for m in stream if bridge(m)]
    assert states[:4] == [False, True, False, True]
    lost = [m for m in stream if bridge(m) and not m["data"]["up"]]
    assert all(m["data"]["error"] for m in lost)
    # The PD that came while the bridge was out is reported once it is back: nothing is lost.
    back_at = [i for i, m in enumerate(stream) if bridge(m)][3]
    assert any(port4_on(m) for m in stream[back_at:])

    text = s.wait_for(lambda: (t := s.metrics()) and metric_value(t, "vantrel_up") == 1 and t)
    assert metric_value(text, "vantrel_reconnects_total") >= 1
    assert metric_value(text, "vantrel_bus_errors_total") >= 1
    assert metric_value(text, "vantrel_port_power_watts", port=4) == pytest.approx(3.0, abs=0.2)
    assert metric_value(text, "vantrel_port_events_total", port=4, kind="power_on") == 1
    assert s.get("/api/v1/status")[0] == 200
    # The chart shows the time the bridge was out as a gap.
    assert None in s.json("/api/v1/history")["power_w"][0]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_the_server_with_streams_open(serve, sig):
    s = serve("serve_bench.json", "--interval", "0.2")
    conn = socket.create_connection((s.host, s.port))
    conn.sendall(b"GET /api/v1/samples HTTP/1.1\r\nHost: localhost\r\n\r\n")
    conn.recv(100)
    started = time.monotonic()
    assert s.stop(sig) == 0
    assert time.monotonic() - started < 5
    # The log's last line says why it stopped.
    assert s.stderr.endswith(f"  stopped on {sig.name}\n"), s.stderr
    conn.close()


def open_stream(s, path):
    """A stream opened and left unread; its socket and the status of the answer."""
    c = socket.create_connection((s.host, s.port), timeout=10)
    c.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    return c, int(c.recv(12).split(b" ")[1])


def test_open_streams_are_bounded_and_freed(serve):
    s = serve("serve_bench.json", "--interval", "0.2")
    streams = [open_stream(s, "/api/v1/samples") for _ in range(64)]
    try:
        assert [status for _, status in streams] == [200] * 64
        extra, status = open_stream(s, "/api/v1/events")
        extra.close()
        assert status == 503
        assert s.get("/metrics")[0] == 200  # everything else is still served
    finally:
        for c, _ in streams:
            c.close()

    # A stream whose client has gone is ended at the next message, and its place is free again.
    def stream_ok():
        c, status = open_stream(s, "/api/v1/events")
        c.close()
        return status == 200
    s.wait_for(stream_ok, timeout=10)


@pytest.mark.parametrize("scenario, expected", [
    ("serve_states.json", {0: "powered", 1: "fault", 2: "empty", 3: "fault", 6: "fault"}),
    ("serve_off.json", {port: "off" for port in range(8)}),
])
def test_port_states_as_the_page_colours_them(serve, scenario, expected):
    s = serve(scenario, "--interval", "0.2")
    sample = s.sse("/api/v1/samples", lambda ms: ms and ms[-1]["data"]["up"] and len(ms) >= 3)[-1]["data"]
    states = {p["port"]: p["state"] for p in sample["ports"]}
    assert {port: states[port] for port in expected} == expected, sample["ports"]
    text = s.metrics()
    for port, state in expected.items():
        assert metric_value(text, "vantrel_port_state", port=port, state=state) == 1


def test_a_kernel_i2c_adapter_is_served_and_its_loss_survived(serve):
    # The virtual board's stand-in for /dev/i2c-N, preloaded; the sanitizer runtime must let it come first.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    env = {"LD_PRELOAD": os.environ["VANTREL_TEST_I2CDEV_PRELOAD"], "ASAN_OPTIONS": asan}
    s = serve("serve_adapter.json", "--bus", "91", "--interval", "0.2", env=env)
    text = s.wait_for(lambda: (t := s.metrics()) and metric_value(t, "vantrel_up") == 1 and t)
    assert metric_value(text, "vantrel_port_power_watts", bridge_serial="/dev/i2c-91", port=2) == pytest.approx(9.0, abs=0.2)
    assert s.json("/api/v1/status")["bridge"] == {"kind": "I2C", "serial": "/dev/i2c-91"}
    # The adapter goes away: the server reports it and keeps serving.
    s.wait_for(lambda: metric_value(s.metrics(), "vantrel_up") == 0)
    status, _, body = s.get("/api/v1/status")
    assert status == 503 and "i2c-91" in json.loads(body)["error"]


def test_a_chip_in_its_bootloader_is_down_with_that_reason(serve):
    # It answers every read with 0xFF: nothing decoded from that is served, and no write is made.
    s = serve("serve_bootloader.json", "--interval", "0.2")
    reason = "the chip at 0x20 is in its bootloader: load firmware with vantrel flash"
    # The answer before the first pass says only that; wait for the one after it.
    doc = s.wait_for(lambda: (r := s.get("/api/v1/status"))[0] == 503 and json.loads(r[2]).get("error") not in
                     (None, "no pass over the chip yet") and json.loads(r[2]))
    assert doc["up"] is False and doc["error"] == reason
    first = s.sse("/api/v1/samples", lambda ms: len(ms) >= 1)[0]["data"]
    assert first["up"] is False and first["error"] == reason and first["ports"] == []
    text = s.metrics()
    assert metric_value(text, "vantrel_up") == 0
    assert "vantrel_port_power_watts{" not in text
    assert s.transfers() and all(t.startswith(("R ", "A ")) for t in s.transfers())
