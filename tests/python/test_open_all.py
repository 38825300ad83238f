"""vantrel.open_all opens several chips behind one bridge in one call, on a board of three chips
behind one CP2112 (a PX8814 at 0x20, a PX8813 at 0x24, a chip in its bootloader at 0x28): each chip is
its own model, they share the bridge until the last closes, threads take turns on it, and a bad list
or a chip that cannot be opened fails the whole call."""

import json
import os
import subprocess
import sys

# A millisecond per report, as on a real bridge: two threads' transfers would overlap on it.
SCENARIO = os.path.join(os.path.dirname(__file__), "data", "three_chips_slow.json")

# In a child process: the virtual board reads its scenario once per process.
SCRIPT = r"""
import json, os, threading, vantrel
out = {}
chips = vantrel.open_all([0x24, 0x20])
out["opened"] = [[c.model, c.slave_address, c.is_open] for c in chips]
# The two chips hold different values here (0x20 is in AUTO); a transfer of one thread interleaved
# with the other's would fail or give the other chip's value.
expected = [c.read_register("PORT_MODE") for c in chips]
out["distinct"] = expected[0] != expected[1]
errors = []
def hammer(chip, want):
    try:
        for _ in range(20):
            got = chip.read_register("PORT_MODE")
            if got != want:
                errors.append(f"0x{chip.slave_address:02x}: {got} for {want}")
    except Exception as e:
        errors.append(repr(e))
threads = [threading.Thread(target=hammer, args=(c, w), daemon=True) for c, w in zip(chips, expected)]
for t in threads: t.start()
for t in threads: t.join(60)
if any(t.is_alive() for t in threads):
    # Two transfers at once leave the bridge waiting for answers that never come.
    print(json.dumps({"thread_errors": ["still running after 60 s"] + errors}), flush=True)
    os._exit(0)
out["thread_errors"] = errors
chips[0].close()
out["after_first_close"] = [chips[1].is_open, chips[1].get_firmware_revision()]
chips[1].close()
out["reopened"] = [c.model for c in vantrel.open_all([0x20])]
failures = []
for args, kwargs in [([], {}), ([0x20, 0x20], {}), ([0x20, 0x28], {}), ([0x20, 0x30], {}),
                     ([0x20, 0x24], {"model": "PX8814"})]:
    try:
        vantrel.open_all(args, **kwargs)
        failures.append(["opened"])
    except vantrel.Error as e:
        failures.append([type(e).__name__, str(e)])
out["failures"] = failures
# After every refusal the bridge is free again.
out["last"] = [c.model for c in vantrel.open_all([0x20, 0x24])]
print(json.dumps(out))
"""


def test_open_all_opens_each_chip_once_on_one_bridge():
    env = dict(os.environ, VANTREL_VBOARD=SCENARIO)
    r = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["opened"] == [["PX8813", 0x24, True], ["PX8814", 0x20, True]]
    assert out["thread_errors"] == []
    assert out["distinct"]
    assert out["after_first_close"][0] is True
    assert out["reopened"] == ["PX8814"]
    assert out["failures"] == [
        ["ValueError", "open_all: no address given"],
        ["ValueError", "open_all: 0x20 is named twice"],
        ["RuntimeError", "the chip at 0x28 is in its bootloader: load firmware with vantrel flash"],
        ["NAKError", "no chip answers at 0x30 behind CP2112 CP0001 (10c4:ea90)"],
        ["ValueError", "model PX8814: the chip at 0x24 identifies as PX8813"],
    ]
    assert out["last"] == ["PX8814", "PX8813"]
