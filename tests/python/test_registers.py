"""Registers by name, with the command line's guards: every refusal comes before any transfer, and a
write by name changes the bits named and only those."""

import re

import pytest

import vantrel

# (call, error kind, text the message holds): each refused before the bus is touched.
REFUSALS = [
    (lambda c: c.read_register("PORT_MOD"), vantrel.LookupError, "nearest: PORT_MODE"),
    (lambda c: c.read_register("MISC.CLASS_CHANG"), vantrel.LookupError, "its fields: CLASS_CHANGE"),
    (lambda c: c.read_register("PB_POWER"), vantrel.ValueError, "PB_POWER is write-only (push buttons)"),
    (lambda c: c.write_register("FLASH_CONTROL", 0x80), vantrel.ValueError, "flash programming register"),
    (lambda c: c.write_register("FLASH_DATA", fields={}), vantrel.ValueError, "flash programming register"),
    (lambda c: c.write_register("TEMPERATURE", 1), vantrel.ValueError, "TEMPERATURE is read-only"),
    (lambda c: c.write_register("POWER_EVENT_COR", 0), vantrel.ValueError, "POWER_EVENT_COR is read-only"),
    (lambda c: c.write_register("PB_RESET", 0x10), vantrel.ValueError, "cannot be read back"),
    (lambda c: c.write_register("MISC.CLASS_CHANGE", 2), vantrel.ValueError, "2 is out of range 0 to 1"),
    (lambda c: c.write_register("MISC", 256), vantrel.ValueError, "256 is out of range 0 to 255"),
    (lambda c: c.write_register("MISC", fields={"CLASS_CHANGE": 1, "DETECT_CHANGE": 3}), vantrel.ValueError,
     "MISC.DETECT_CHANGE: 3 is out of range"),
    (lambda c: c.write_register("MISC", fields={"NO_SUCH": 1}), vantrel.LookupError, "has no field NO_SUCH"),
    (lambda c: c.write_register("MISC"), vantrel.ValueError, "give either a value or fields"),
    (lambda c: c.write_register("MISC", 1, fields={"CLASS_CHANGE": 1}), vantrel.ValueError, "either"),
    (lambda c: c.write_register("PORT_MODE", "AUTO"), vantrel.ValueError, "AUTO is not a number"),
    (lambda c: c.write_register("MISC.CLASS_CHANGE", True), vantrel.TypeError, "not a bool"),
    (lambda c: c.write_register("MISC.CLASS_CHANGE", 1.5), vantrel.TypeError, "not float"),
]


@pytest.mark.parametrize("call,kind,text", REFUSALS)
def test_refusals_by_name_touch_nothing(px8814, call, kind, text):
    before = px8814.snapshot().quads[0].registers
    with pytest.raises(kind, match=re.escape(text)):
        call(px8814)
    assert px8814.snapshot().quads[0].registers == before


def test_a_write_by_fields_changes_those_bits_only_and_returns_what_the_chip_kept(px8814):
    reg = px8814.defs.register("MISC")
    before = px8814.read_register("MISC")
    kept = px8814.write_register("misc", fields={"class_change": 1, "DETECT_CHANGE": 0})
    others = 0xFF & ~(reg.mask("CLASS_CHANGE") | reg.mask("DETECT_CHANGE"))
    assert kept == px8814.read(reg.addr)
    assert kept & others == before & others
    assert px8814.read_fields("MISC")["CLASS_CHANGE"] == 1 and px8814.read_register("MISC.DETECT_CHANGE") == 0


def test_field_values_by_their_encoding_names_in_any_case(px8814):
    timing = px8814.defs.register("TIMING")
    kept = px8814.write_register("TIMING", fields={"TSTART": "t_120_ms", "TMPDO": "T_90_MS", "TLIM": 3})
    assert px8814.read_fields("TIMING") == {"TLIM": 3, "TSTART": 2, "TOVLD": (kept & timing.mask("TOVLD")) >> timing.pos("TOVLD"),
                                            "TMPDO": 1}
    assert px8814.write_register("TIMING.TOVLD", "T_240_MS") == 3
    with pytest.raises(vantrel.ValueError, match="TIMING.TSTART: T_15_MS is none of T_60_MS, T_30_MS, T_120_MS"):
        px8814.write_register("TIMING.TSTART", "T_15_MS")


def test_per_quad_registers_go_to_the_quad_named(px8814):
    px8814.write_register("PORT_MODE", 0xAA, quad=1)
    assert px8814.read_register("PORT_MODE", quad=1) == 0xAA
    assert px8814.read_register("PORT_MODE", quad=0) != 0xAA


def test_the_map_says_what_is_safe_to_read(px8814):
    regs = {r.ident: r for r in px8814.defs.registers}
    assert regs["POWER_EVENT_COR"].clears_on_read and not regs["POWER_EVENT_COR"].safe_to_read()
    assert regs["POWER_EVENT_COR"].safe_to_read(clearing=True)
    assert regs["PB_POWER"].is_command and not regs["PB_POWER"].readable
    assert regs["FLASH_DATA"].is_flash and not regs["FLASH_DATA"].safe_to_read(clearing=True)
    assert regs["PORT_MODE"].readable and regs["PORT_MODE"].writable and regs["PORT_MODE"].safe_to_read()
