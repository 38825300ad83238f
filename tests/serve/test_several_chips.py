"""vantrel serve with several chips on one bus (--address 0x20,0x24 or --all): one process reads
them all, /metrics holds every chip's series under one HELP and TYPE each, and the API and the page
take the chip with ?chip=0x24."""

import shutil
import subprocess

import pytest

from conftest import metric_value

SCENARIO = "serve_three_chips.json"


def both_up(text):
    return all(metric_value(text, "vantrel_up", chip_address=a) == 1 for a in ("0x20", "0x24")) and \
        metric_value(text, "vantrel_port_power_watts", chip_address="0x20", port="2") is not None


def families_once(text):
    """Every HELP and TYPE line appears once, and each family's samples follow its own lines."""
    seen = []
    family = None
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            assert line not in seen, f"repeated: {line}"
            seen.append(line)
            family = line.split(" ")[2]
        elif line:
            name = line.split("{")[0].split(" ")[0]
            assert name.startswith(family), f"{name} after the lines of {family}"


@pytest.mark.parametrize("choice", [("--address", "0x20,0x24"), ("--all",)], ids=["named", "all"])
def test_every_chip_is_served_from_one_process(serve, choice):
    s = serve(SCENARIO, "--interval", "0.2", *choice)
    text = s.wait_for(lambda: (lambda t: t if both_up(t) else None)(s.metrics()), timeout=30)
    families_once(text)
    assert metric_value(text, "vantrel_info", chip_address="0x20", model="PX8814") == 1
    assert metric_value(text, "vantrel_info", chip_address="0x24", model="PX8813") == 1
    assert metric_value(text, "vantrel_up", chip_address="0x28") is None
    if shutil.which("promtool"):
        r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stdout + r.stderr) == (0, ""), text

    # The API: the first chip without ?chip=, each chip with it, and a chip not served refused.
    info = s.json("/api/v1/info")
    assert (info["address"], info["model"]) == (0x20, "PX8814")
    assert [(c["address"], c["model"], c["up"]) for c in info["chips"]] == [(0x20, "PX8814", True), (0x24, "PX8813", True)]
    assert s.json("/api/v1/info?chip=0x24")["model"] == "PX8813"
    assert s.json("/api/v1/status?chip=0x24")["model"] == "PX8813"
    assert s.json("/api/v1/status?chip=36")["model"] == "PX8813"
    assert s.json("/api/v1/status")["model"] == "PX8814"
    powered = [p["port"] for p in s.json("/api/v1/status?chip=0x20")["ports"] if p["powered"]]
    assert powered == [2]
    assert [p["port"] for p in s.json("/api/v1/status?chip=0x24")["ports"] if p["powered"]] == []
    status, _, body = s.get("/api/v1/status?chip=0x28")
    assert status == 404 and b"not served here (served: 0x20, 0x24)" in body, body
    for path in ("/api/v1/history?chip=0x24", "/api/v1/events/recent?chip=0x24"):
        assert s.get(path)[0] == 200, path
    # Each chip's events on its own stream: the PD's power-up on 0x20 only.
    recent20 = s.json("/api/v1/events/recent?chip=0x20")
    assert any(e.get("port") == 2 for e in recent20), recent20
    assert [e for e in s.json("/api/v1/events/recent?chip=0x24") if e.get("port") is not None] == []
    samples = s.sse("/api/v1/samples?chip=0x24", until=lambda m: len(m) >= 1)
    assert samples[0]["event"] == "sample" and len(samples[0]["data"]["ports"]) == 8
    # The page is the same for each chip; its script asks for the chip its address names.
    status, _, page = s.get("/?chip=0x24")
    assert status == 200 and b"<html" in page.lower()


def test_a_chip_that_cannot_be_opened_is_down_alone(serve):
    # The chip in its bootloader is down with that reason, tried again on the same bridge; the
    # first chip is served all along.
    s = serve(SCENARIO, "--interval", "0.2", "--address", "0x28,0x20")
    text = s.wait_for(lambda: (lambda t: t if metric_value(t, "vantrel_up", chip_address="0x20") == 1
                               and (metric_value(t, "vantrel_polls_total", chip_address="0x20") or 0) >= 3 else None)(s.metrics()))
    assert metric_value(text, "vantrel_up", chip_address="0x28") == 0
    assert metric_value(text, "vantrel_polls_total", chip_address="0x28") == 0
    status, _, body = s.get("/api/v1/status?chip=0x28")
    assert status == 503 and b"the chip at 0x28 is in its bootloader" in body, body
    assert s.json("/api/v1/status?chip=0x20")["model"] == "PX8814"
    assert s.json("/api/v1/info")["chips"] == [{"address": 0x28, "model": None, "up": False},
                                              {"address": 0x20, "model": "PX8814", "up": True}]


def test_a_bad_address_list_is_refused_before_serving(tmp_path):
    from conftest import program
    for args, message in [(["--address", "0x20,0x20"], "0x20 is named twice"),
                          (["--address", "0x20", "--all"], "--address and --all: choose one")]:
        r = subprocess.run([program(), "serve", "--listen", "127.0.0.1:0", *args], capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 2 and message in r.stderr, (args, r.stderr)
