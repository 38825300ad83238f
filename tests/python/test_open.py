"""vantrel.open chooses its bridge as the command line does, on a bench of two CP2112 bridges that
reach different chips: the serial number or index given opens that bridge, a choice that matches
no bridge or leaves several is refused naming those found, and a chip in its bootloader is refused."""

import json
import os
import subprocess
import sys

SCENARIO = os.path.join(os.path.dirname(__file__), "data", "two_cp2112.json")

# Each open runs in one child process: the virtual board reads its scenario once per process.
SCRIPT = """
import json, sys, vantrel
results = []
for kwargs in json.loads(sys.argv[1]):
    try:
        with vantrel.open(**kwargs) as chip:
            results.append(["opened", chip.model, chip.bridge, chip.get_firmware_revision()])
    except vantrel.Error as e:
        results.append([type(e).__name__, str(e)])
print(json.dumps(results))
"""

FOUND = "CP2112 CPA (10c4:ea90), CP2112 CPB (10c4:ea90), FT260 FTNOFW (0403:6030)"
NO_FIRMWARE = "the chip at 0x20 is in its bootloader: load firmware with vantrel flash"

CASES = [
    (dict(serial="CPB"), ["opened", "PX8812", "BusCP2112", 0x25]),
    (dict(serial="CPA"), ["opened", "PX8814", "BusCP2112", 0x25]),
    (dict(bridge="cp2112", serial="CPB", model="PX8812"), ["opened", "PX8812", "BusCP2112", 0x25]),
    (dict(dev_index=1), ["opened", "PX8812", "BusCP2112", 0x25]),
    (dict(serial="NOPE"), ["ConnectionError", f"no bridge serial NOPE found; found: {FOUND}"]),
    (dict(bridge="FT260", serial="CPB"), ["ConnectionError", f"no bridge FT260 with serial CPB found; found: {FOUND}"]),
    (dict(), ["ValueError", f"several bridges found: {FOUND}; choose one with bridge or serial"]),
    (dict(bridge="CP2112", model="PX8814"), ["ValueError", f"several bridges found: {FOUND}; choose one with bridge or serial"]),
    (dict(serial="CPB", model="PX8814"), ["ValueError", "model PX8814: the chip at 0x20 identifies as PX8812"]),
    (dict(serial="FTNOFW"), ["RuntimeError", NO_FIRMWARE]),
    (dict(serial="FTNOFW", model="PX8814"), ["RuntimeError", NO_FIRMWARE]),
]


def test_open_takes_the_bridge_chosen_and_refuses_what_chooses_none():
    env = dict(os.environ, VANTREL_VBOARD=SCENARIO)
    r = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps([kwargs for kwargs, _ in CASES])], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    results = json.loads(r.stdout)
    for (kwargs, expected), got in zip(CASES, results, strict=True):
        assert got == expected, kwargs
