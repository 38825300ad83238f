"""vantrel.bridges() lists what `vantrel list` lists, key for key: the bridges on USB and those their
kernel drivers hold, with the chips behind each."""

import json
import os
import pathlib
import subprocess
import sys

import vantrel

CLI_DATA = pathlib.Path(__file__).resolve().parent.parent / "cli" / "data"


def run(args, env=None):
    r = subprocess.run(args, capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_every_bridge_and_chip_is_what_list_json_says():
    listed = json.loads(run([os.environ["VANTREL_CLI"], "list", "--json"]))["bridges"]
    found = vantrel.bridges()
    assert [b.to_dict() for b in found] == listed
    assert all(b.chips for b in found)
    chip = found[0].chips[0]
    assert (chip.state, chip.model, chip.addresses) == ("running", "PX8814", [0x20, 0x21])
    assert repr(chip) == "<vantrel.BridgeChip 0x20 PX8814>"


def test_a_bridge_its_kernel_driver_holds_is_listed_with_its_adapter():
    # The kernel's adapters are the preloaded stand-in's: in a process of their own, as the command line's.
    env = dict(os.environ)
    env["LD_PRELOAD"] = str(pathlib.Path(os.environ["VANTREL_HIDAPI"]).parent / "libvantrel_vboard_i2cdev.so")
    env["VANTREL_VBOARD"] = str(CLI_DATA / "kernel_cp2112.json")
    env.pop("VANTREL_SYSFS_ROOT", None)
    script = "import json, vantrel; print(json.dumps([[b.to_dict(), b.label, b.device, b.serial] for b in vantrel.bridges()]))"
    found = json.loads(run([sys.executable, "-c", script], env))
    listed = json.loads(run([os.environ["VANTREL_CLI"], "list", "--json"], env))["bridges"]
    assert [f[0] for f in found] == listed
    assert [f[1:] for f in found] == [["CP2112 on /dev/i2c-90 (hid-cp2112)", "/dev/i2c-90", None]]
    assert found[0][0]["chips"][0]["model"] == "PX8814"
