"""The vocabulary as IntEnums: the words the command line's JSON uses, the register codes as values
where the codes are the same on every model, and the model's map where they are not."""

import enum

import pytest

import vantrel


@pytest.mark.parametrize("cls, word, value", [
    (vantrel.PortMode, "semi_auto", 2),
    (vantrel.Detection, "open_circuit", 6),
    (vantrel.Detection, "mosfet_fault", 14),
    (vantrel.ClassResult, "class_4plus_type_1_limited", 12),
    (vantrel.PowerOnFault, "insufficient_power", 3),
    (vantrel.PortState, "powered", 4),
    (vantrel.EventKind, "class_", 3),
])
def test_enums_are_int_enums_with_the_vocabularys_words(cls, word, value):
    assert issubclass(cls, enum.IntEnum)
    assert cls.__module__ == "vantrel"
    assert cls[word] == value and cls[word].name == word
    assert word in cls.__doc__


def test_codes_become_words_by_the_models_map():
    assert vantrel.port_mode(3) is vantrel.PortMode.auto
    assert vantrel.detection(9) is vantrel.Detection.reserved  # a code the map does not name
    assert vantrel.class_result(vantrel.definitions("PX8814"), 8) is vantrel.ClassResult.class_5_4p_ss
    assert vantrel.class_result(vantrel.definitions("PX8813"), 8) is vantrel.ClassResult.class_5_normal
    assert vantrel.power_on_fault(1) is vantrel.PowerOnFault.invalid_detect


def test_port_state_from_a_ports_codes():
    px8814 = vantrel.definitions("PX8814")
    # mode, detection, class code, power enable, power good, faulted
    cases = [((3, 4, 3, True, True, False), vantrel.PortState.powered),
             ((3, 4, 3, False, False, False), vantrel.PortState.classified),
             ((3, 4, 3, False, False, True), vantrel.PortState.fault),
             ((0, 6, 0, False, False, False), vantrel.PortState.off),
             ((2, 6, 0, False, False, False), vantrel.PortState.empty),
             ((2, 0, 0, False, False, False), vantrel.PortState.detecting)]
    for args, expected in cases:
        assert vantrel.port_state(px8814, *args) is expected, args
