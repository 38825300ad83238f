"""`vantrel port N on|off|reset|detect|classify` waits for the chip's answer and says it: the line, the
JSON and the exit status, on scenarios of a PD that classifies, none plugged, a too low signature, a
failing classification and a port in mode OFF."""

import json

import pytest

from conftest import wait_until

RESULTS = "port_results.json"
OFF_MODE = "port_off_mode.json"

# (scenario, port, action, ok, outcome, reason, words of the line)
CASES = [
    (RESULTS, 0, "on", True, "powered", None, "port 0: powered (CLASS_2)"),
    (RESULTS, 5, "on", False, "not_powered", "invalid_detect", "port 5: not powered: no valid detection (OPEN_CIRCUIT)"),
    (RESULTS, 3, "on", False, "not_powered", "invalid_detect", "port 3: not powered: no valid detection (TOO_LOW)"),
    (RESULTS, 1, "on", False, "not_powered", "classification_error",
     "port 1: not powered: class fault (CLASS_OVER_CURRENT)"),
    (OFF_MODE, 0, "on", False, "not_powered", "mode_off", "port 0: not powered: the port is in mode OFF"),
    # Off on a powered port is left out: in AUTO the chip powers it again a detection later, and
    # whether the first look after the push comes before that is up to the machine.
    (OFF_MODE, 0, "off", True, "off", None, "port 0: off"),
    (RESULTS, 0, "reset", True, "off", None, "port 0: reset, off"),
    (RESULTS, 1, "detect", True, "valid", None, "port 1: detection VALID"),
    (RESULTS, 3, "detect", False, "too_low", "invalid_detect", "port 3: detection TOO_LOW"),
    (RESULTS, 5, "detect", False, "open_circuit", "invalid_detect", "port 5: detection OPEN_CIRCUIT"),
    (RESULTS, 1, "classify", False, "over_current", "classification_error", "port 1: class CLASS_OVER_CURRENT"),
    (RESULTS, 5, "classify", False, "not_done", "invalid_detect", "port 5: classification not done: no valid detection"),
    (RESULTS, 0, "classify", False, "not_done", "powered", "port 0: classification not done: the port is powered"),
    (OFF_MODE, 0, "detect", False, "not_done", "mode_off", "port 0: detection not done: the port is in mode OFF"),
]


@pytest.mark.parametrize("scenario,port,action,ok,outcome,reason,said", CASES,
                         ids=[f"{c[0].split('.')[0]}-{c[2]}-{c[1]}" for c in CASES])
def test_port_action_says_what_the_chip_did(board_of, scenario, port, action, ok, outcome, reason, said):
    board = board_of(scenario)
    status, out, err = board.run("port", str(port), action, "--wait", "0.3")
    assert status == (0 if ok else 1), err
    assert out.startswith(said), out
    assert err == ""
    status, out, err = board.run("port", str(port), action, "--wait", "0.3", "--json")
    assert status == (0 if ok else 1), err
    doc = json.loads(out)
    assert (doc["port"], doc["action"], doc["ok"], doc["outcome"], doc["reason"]) == (port, action, ok, outcome, reason)
    assert doc["status"]["port"] == port
    assert doc["status"]["powered"] == (outcome == "powered" or reason == "powered")


def test_a_port_in_mode_off_is_not_pushed(board_of):
    board = board_of(OFF_MODE)
    for action in ("on", "detect", "classify"):
        status, _, _ = board.run("port", "0", action)
        assert status == 1
        assert board.writes() == [], action


def test_on_waits_for_the_pd_the_chip_detects_classifies_and_powers(board_of):
    """In AUTO the push comes before any PD; the PD is plugged only once the push was seen, and
    the command reports it powered within its (generous) wait, however slow the machine."""
    board = board_of(RESULTS)
    proc = board.start("port", "6", "on", "--wait", "60", "--json")
    wait_until(lambda: "W 0x21 0x19 1" in board.transfers(), "the push of PB_POWER")
    assert proc.poll() is None, "answered before the PD was there"
    board.cue("plug")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    doc = json.loads(out)
    assert (doc["ok"], doc["outcome"], doc["status"]["class"], doc["status"]["detection"]) == (True, "powered", "class_3", "valid")


def test_on_without_an_answer_in_time_says_how_long_it_waited(board_of):
    board = board_of(RESULTS)
    status, out, _ = board.run("port", "6", "on", "--wait", "0", "--json")
    doc = json.loads(out)
    assert status == 1
    assert (doc["ok"], doc["reason"]) == (False, "invalid_detect")
    assert doc["waited_s"] >= 0


@pytest.mark.parametrize("wait", ["-1", "61", "soon"])
def test_a_wait_out_of_range_is_a_usage_error_before_the_chip_is_touched(board_of, wait):
    board = board_of(RESULTS)
    status, out, err = board.run("port", "0", "on", "--wait", wait)
    assert (status, out) == (2, "")
    assert f"--wait {wait}: seconds 0 to 60 are wanted" in err
    assert board.transfers() == []
