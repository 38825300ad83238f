"""A production test of one port, as a bench engineer writes it with pytest: plug, classify, power,
measure, compare against limits. On the virtual board (VANTREL_HIDAPI, VANTREL_VBOARD) port 2 has a
class 3 PD drawing 9.5 W; on a real bench set PORT and the limits to the board under test.

    python3 -m pytest examples/python/test_port_production.py
"""

import pytest

import vantrel

PORT = 2
LIMITS = {  # measurement: (low, high)
    "voltage_v": (50.0, 57.0),
    "current_a": (0.10, 0.25),
    "power_w": (9.0, 10.0),
    "resistance_ohm": (19000.0, 26500.0),  # a valid detection signature
}


@pytest.fixture(scope="module")
def chip():
    with vantrel.open("PX8814", 0x20, bridge="CP2112") as chip:
        chip.hw_reset_pse()
        chip.set_port_mode_semi_auto(PORT)
        chip.set_port_detection_connection_check_classification_enable(PORT)
        yield chip
        chip.push_button_port_off(PORT)


def test_detects_and_classifies(chip):
    assert vantrel.time_port_class_done(chip, PORT, timeout=2.0).met
    status = chip.defs.register("PORT1_PROBE_STATUS")
    assert status.encoding("DETECT").text(chip.get_probed_detection_status(PORT)) == "VALID"
    assert status.encoding("CLASS").text(chip.get_probed_class_status(PORT)) == "CLASS_3"


def test_powers_up(chip):
    chip.push_button_port_on(PORT)
    assert vantrel.time_port_on(chip, PORT, timeout=1.0).met


@pytest.mark.parametrize("name", LIMITS)
def test_measurement_within_limits(chip, name):
    snap = chip.snapshot().ports[PORT]
    value = {"voltage_v": snap.voltage, "current_a": snap.current, "power_w": snap.power,
             "resistance_ohm": snap.resistance}[name]
    low, high = LIMITS[name]
    assert low <= value <= high, f"{name} = {value:.4g}"
