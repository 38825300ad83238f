"""The module's conveniences: the bridges the command line lists, a chip's repr, the
version, argument names in every signature, and argument type errors that are vantrel errors."""

import json
import os
import subprocess

import pytest

import vantrel


def cli(*args):
    r = subprocess.run([os.environ["VANTREL_CLI"], *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_bridges_are_those_vantrel_list_lists():
    listed = json.loads(cli("list", "--json"))["bridges"]
    found = vantrel.bridges()
    assert [(b.kind, b.serial, b.vid, b.pid) for b in found] == [(b["kind"], b["serial"], b["vid"], b["pid"])
                                                                 for b in listed]
    assert [b.label for b in found] == [line for line in cli("list").splitlines() if not line.startswith(" ")]
    assert repr(found[-1]) == "<vantrel.Bridge FT260 FT0001 (0403:6030)>"


def test_a_chip_names_its_model_address_and_bridge(px8814, px8812):
    assert repr(px8814) == "<vantrel.PX8814 at 0x20 on CP2112 CP0001 (10c4:8cbf)>"
    assert repr(px8812) == "<vantrel.PX8812 at 0x24 on FT260 FT0001 (0403:6030)>"
    px8812.close()
    assert repr(px8812) == "<vantrel.PX8812 at 0x24, closed>"


def test_the_version_is_the_command_lines():
    assert cli("--version").split() == ["vantrel", vantrel.__version__]


def callables():
    for name in vantrel.__all__:
        obj = getattr(vantrel, name)
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            for member, attr in vars(obj).items():
                if callable(attr) and not member.startswith("__") or member in ("__init__", "__exit__"):
                    yield f"{name}.{member}", getattr(obj, member)
        elif callable(obj) and not isinstance(obj, type):
            yield name, obj


def test_every_signature_names_its_arguments():
    unnamed = [name for name, f in callables() if "arg0" in (f.__doc__ or "")]
    assert unnamed == []


# Arguments of a wrong kind: pybind11's own refusal, raised as vantrel.TypeError.
WRONG_KINDS = [
    lambda c: c.get_port_mode("two"),
    lambda c: c.get_port_mode(port=None),
    lambda c: c.read_register(0x12),
    lambda c: c.write_register("MISC", fields=[1, 2]),
    lambda c: c.set_port_mode(1, mode="AUTO"),
    lambda c: vantrel.open(adress=0x20),
    lambda c: vantrel.definitions(8814),
    lambda c: vantrel.time_port_on(c, port="2"),
    lambda c: vantrel.Bootloader(addresses="0x20"),
    lambda c: c.defs.register(12),
]


@pytest.mark.parametrize("call", WRONG_KINDS)
def test_arguments_of_a_wrong_kind_are_a_vantrel_type_error(px8814, call):
    with pytest.raises(vantrel.TypeError, match="incompatible") as caught:
        call(px8814)
    assert isinstance(caught.value, TypeError) and isinstance(caught.value, vantrel.Error)


def test_a_type_error_of_a_callback_stays_the_callbacks(restores_firmware):
    image = os.path.join(os.environ["VANTREL_TEST_DATA"], "sample_image.c")

    def broken(sent, total):
        raise TypeError("the callback's own")

    with vantrel.Bootloader(bridge="CP2112") as loader:
        with pytest.raises(TypeError, match="the callback's own") as caught:
            loader.bootload(image, progress=broken)
    assert not isinstance(caught.value, vantrel.Error)
