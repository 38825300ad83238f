"""The module's exception classes: one root, and the built-in base each error kind matches."""

import pytest

import vantrel

HIERARCHY = [
    (vantrel.ValueError, ValueError),
    (vantrel.TypeError, TypeError),
    (vantrel.NAKError, OSError),
    (vantrel.TimeoutError, TimeoutError),
    (vantrel.ConnectionError, ConnectionError),
    (vantrel.RuntimeError, RuntimeError),
    (vantrel.AttributeError, AttributeError),
    (vantrel.LookupError, LookupError),
    (vantrel.HidSmbusError, OSError),
]


@pytest.mark.parametrize("kind,builtin", HIERARCHY)
def test_each_kind_is_a_vantrel_error_and_its_builtin(kind, builtin):
    assert issubclass(kind, vantrel.Error) and issubclass(kind, builtin)
    assert kind.__module__ == "vantrel" and kind.__doc__


CASES = [
    ("bad port", lambda chip: chip.get_port_mode(9), vantrel.ValueError, ValueError, "Invalid port: 9"),
    ("bad mode", lambda chip: chip.set_port_mode(1, 7), vantrel.ValueError, ValueError, "7"),
    ("unknown field", lambda chip: chip.defs.register("PORT_MODE").mask("NO_SUCH"), vantrel.AttributeError,
     AttributeError, "NO_SUCH"),
    ("unknown register", lambda chip: chip.defs.register("NO_SUCH"), vantrel.AttributeError, AttributeError,
     "NO_SUCH"),
    ("unknown encoding id", lambda chip: chip.defs.register("PORT_MODE").encoding().value("FAST"),
     vantrel.AttributeError, AttributeError, "FAST"),
    ("class as a bool", lambda chip: vantrel.convert_dual_signature_class_to_int(True), vantrel.TypeError,
     TypeError, "bool"),
    ("dual-sig class out of range", lambda chip: vantrel.convert_dual_signature_class_to_d_str(6),
     vantrel.ValueError, ValueError, "Invalid dual-sig class: 6"),
]


@pytest.mark.parametrize("what,action,kind,builtin,text", CASES, ids=[c[0] for c in CASES])
def test_errors_map_to_their_kind_with_the_library_message(px8814, what, action, kind, builtin, text):
    with pytest.raises(kind, match=text) as caught:
        action(px8814)
    assert isinstance(caught.value, builtin)
    # A failed call leaves the chip usable.
    assert px8814.get_port_mode(0) == 0


OPEN_CASES = [
    ("no chip at the address", dict(model="PX8814", address=0x30, bridge="CP2112"), vantrel.NAKError, OSError, "0x30"),
    ("unknown bridge", dict(bridge="USB9"), vantrel.ValueError, ValueError, "Invalid bridge: USB9"),
    ("unknown model", dict(model="PX9999"), vantrel.ValueError, ValueError, "Invalid model: PX9999"),
    ("wrong model", dict(model="PX8812", address=0x20, bridge="CP2112"), vantrel.ValueError, ValueError, "identifies as PX8814"),
]


@pytest.mark.parametrize("what,kwargs,kind,builtin,text", OPEN_CASES, ids=[c[0] for c in OPEN_CASES])
def test_open_refuses_with_the_matching_kind_and_gives_the_bridge_back(what, kwargs, kind, builtin, text):
    with pytest.raises(kind, match=text) as caught:
        vantrel.open(**kwargs)
    assert isinstance(caught.value, builtin)
    with vantrel.open("PX8814", bridge="CP2112") as chip:
        assert chip.bridge == "BusCP2112"


def test_argument_errors_are_type_errors_and_vantrel_errors(px8814):
    # `except TypeError` and `except vantrel.Error` both catch them (more in test_module.py).
    with pytest.raises(TypeError) as caught:
        px8814.get_port_mode("two")
    assert isinstance(caught.value, vantrel.TypeError) and isinstance(caught.value, vantrel.Error)


def test_a_named_i2c_adapter_is_opened_alone_and_its_failure_named():
    with pytest.raises(vantrel.ValueError, match="bus names a Linux I2C adapter"):
        vantrel.open("PX8814", bus="250", bridge="CP2112")
    with pytest.raises(vantrel.Error, match="/dev/i2c-250"):
        vantrel.open("PX8814", bus="/dev/i2c-250")
