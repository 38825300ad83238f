"""The module end to end on the virtual board through the hidapi path."""

import json
import threading
import time

import pytest

import vantrel


def power_port(chip, port):
    chip.set_port_mode_semi_auto(port)
    chip.set_port_detection_connection_check_classification_enable(port)
    assert vantrel.time_port_class_done(chip, port, timeout=2.0).met
    chip.push_button_port_on(port)
    assert vantrel.time_port_on(chip, port, timeout=2.0).met


def test_open_finds_the_model_the_chip_names_on_each_bridge():
    with vantrel.open(bridge="CP2112") as chip:
        assert (type(chip), chip.model, chip.bridge) == (vantrel.PX8814, "PX8814", "BusCP2112")
    with vantrel.open(address=0x24, bridge="ft260") as chip:
        assert (type(chip), chip.bridge) == (vantrel.PX8812, "BusFT260EV1")
        assert chip.defs.ports == [0, 1, 2, 3]


def test_a_port_powers_up_with_its_pd_drawing_its_scenario_power(px8814):
    power_port(px8814, 2)
    assert px8814.get_port_power_enable_and_good(2)
    assert px8814.get_port_voltage(2) * px8814.get_port_current(2) == pytest.approx(9.5, abs=0.05)
    assert vantrel.get_port_power_consumption(px8814, 2) == pytest.approx(9.5, abs=0.05)
    events = px8814.read_events()
    assert (events.ports[2].power_enable_change, events.ports[2].class_done) == (1, 1)
    # read_events cleared what it read.
    assert px8814.read_events().ports[2].class_done == 0
    px8814.push_button_port_off(2)
    assert vantrel.time_port_off(px8814, 2).met


def test_identification(px8814, px8812):
    for chip, text in ((px8814, "px8814A"), (px8812, "px8812A")):
        ident = chip.global_get_id()
        reg = chip.defs.register("CHIP_REVISION")
        device_id = (chip.read(reg.addr) & reg.mask("DEVICE_ID")) >> reg.pos("DEVICE_ID")
        assert reg.encoding().text(device_id) == text
        assert ident.device_id >> reg.pos("DEVICE_ID") == device_id


def test_register_map_reads_like_the_operations(px8814):
    px8814.set_port_mode(1, 3)  # AUTO
    port_mode = px8814.defs.register("PORT_MODE")
    px8814.address_quad(0)
    assert (px8814.read(port_mode.addr) >> 2) & 3 == 3
    assert port_mode.encoding().text(3) == "AUTO" and port_mode.encoding().value("SEMI_AUTO") == 2
    assert px8814.defs.register_at(port_mode.addr).ident == "PORT_MODE"
    power_status = px8814.defs.register("POWER_STATUS")
    assert [(f.name, f.mask, f.pos) for f in power_status.fields] == [("POWER_ENABLE", 0x0F, 0), ("POWER_GOOD", 0xF0, 4)]
    assert "MAX_ILIM_MANUAL_POLICE" in [r.ident for r in vantrel.definitions("PX8814").registers]
    assert "MAX_ILIM_MANUAL_POLICE" not in [r.ident for r in vantrel.definitions("base").registers]


SNAPSHOT_PORT_FIELDS = {
    "detection_status": lambda c, p: c.get_probed_detection_status(p),
    "class_status": lambda c, p: c.get_probed_class_status(p),
    "power_enable": lambda c, p: c.get_port_power_enable(p),
    "power_good": lambda c, p: c.get_port_power_good(p),
    "mode": lambda c, p: c.get_port_mode(p),
    "disconnect_enable": lambda c, p: c.get_port_disconnect_enable(p),
    "detection_enable": lambda c, p: c.get_port_detection_connection_check_enable(p),
    "classification_enable": lambda c, p: c.get_port_classification_enable(p),
    "power_priority": lambda c, p: c.get_port_power_priority(p),
    "disable_pcut": lambda c, p: c.get_port_disable_pcut(p),
    "multi_bit_priority": lambda c, p: c.get_port_multi_bit_priority(p),
    "autoclass_power_raw": lambda c, p: c.get_raw_port_autoclass_power(p),
    "police_2p_w": lambda c, p: c.get_2p_port_police_power_w(p),
    "power_allocation_code": lambda c, p: c.get_power_config(p)[0],
    "power_2p4p_mode": lambda c, p: c.get_power_config(p)[1],
    "power_allocation_w": lambda c, p: c.get_power_allocation(p),
    "voltage": lambda c, p: c.get_port_voltage(p),
    "current": lambda c, p: c.get_port_current(p),
    "resistance": lambda c, p: c.port_get_resistance(p),
    "capacitance": lambda c, p: c.port_get_capacitance(p),
    "class_requested": lambda c, p: c.get_port_class_requested(p),
    "class_assigned": lambda c, p: c.get_port_class_assigned(p),
    "autoclass_power_w": lambda c, p: c.get_port_calculated_autoclass_power(p),
}


def test_snapshot_equals_the_single_operations(px8814):
    power_port(px8814, 2)
    px8814.set_port_mode_auto(5)
    # Settings that differ from port to port, so a value taken from the wrong port shows.
    px8814.set_port_power_priority(6)
    px8814.set_port_disable_pcut(3)
    px8814.set_port_multi_bit_priority(7, 5)
    time.sleep(0.3)
    snap = px8814.snapshot()
    assert [p.port for p in snap.ports] == list(range(8)) and len(snap.quads) == 2
    for port in range(8):
        got = {name: getattr(snap.ports[port], name) for name in SNAPSHOT_PORT_FIELDS}
        want = {name: read(px8814, port) for name, read in SNAPSHOT_PORT_FIELDS.items()}
        assert got == want, f"port {port}"
    for quad in (0, 1):
        q = snap.quads[quad]
        assert q.interrupt == px8814.get_global_interrupt_status(quad)
        assert q.events.supply_event == px8814.get_supply_event(quad)
        px8814.address_quad(quad)
        assert q.id == px8814.global_get_id()
        assert q.vpwr == px8814.get_vpwr_voltage()
        assert q.registers[px8814.defs.register("PORT_MODE").addr] == px8814.read(px8814.defs.register("PORT_MODE").addr)
    # Plain values all the way down: JSON and back gives the same dict, and equal records compare equal.
    d = snap.to_dict()
    assert json.loads(json.dumps(d)) == d
    assert d["ports"][2]["events"]["class_done"] == snap.ports[2].events.class_done
    assert px8814.snapshot().ports[2] == snap.ports[2]
    assert snap.ports[2] != snap.ports[3]


def test_context_manager_closes_the_bus_on_error():
    with pytest.raises(ZeroDivisionError):
        with vantrel.open("PX8814", bridge="CP2112") as chip:
            assert chip.is_open
            1 / 0
    assert not chip.is_open and chip.bridge is None
    with pytest.raises(vantrel.ConnectionError, match="chip object was closed"):
        chip.get_port_mode(0)
    # The bridge was given back: it opens again.
    with vantrel.open("PX8814", bridge="CP2112") as again:
        assert again.get_firmware_revision() == again.snapshot().quads[0].firmware_revision


def test_two_threads_drive_two_bridges_at_once(px8814, px8812):
    # Port 0 of the PX8814 has no PD: the routine polls for its whole time-out. With the GIL released
    # the main thread keeps reading the other bench meanwhile.
    window = {}

    def wait_in_vain():
        window["start"] = time.monotonic()
        window["result"] = vantrel.time_port_on(px8814, 0, timeout=1.0)
        window["end"] = time.monotonic()

    worker = threading.Thread(target=wait_in_vain)
    worker.start()
    reads_during = 0
    while worker.is_alive():
        px8812.get_port_mode(1)
        if "start" in window:
            reads_during += 1
    worker.join()
    assert not window["result"].met and window["result"].seconds >= 1.0
    assert reads_during >= 20


def test_two_threads_sharing_one_chip_take_turns(px8814):
    power_port(px8814, 2)
    errors = []

    def hammer(work):
        try:
            for _ in range(40):
                work()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    expected = px8814.get_port_mode(2)
    threads = [threading.Thread(target=hammer, args=(lambda: px8814.snapshot(),)),
               threading.Thread(target=hammer, args=(lambda: errors.append("mode") if px8814.get_port_mode(2) != expected else None,)),
               threading.Thread(target=hammer, args=(lambda: px8814.get_port_mode(6),))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_opens_from_two_threads_each_get_their_own_bridge():
    # Each open chooses its own bridge: a concurrent open of the other bridge still finds its own chip.
    seen = {"CP2112": set(), "FT260": set()}
    errors = []

    def opener(kwargs, key):
        try:
            for _ in range(15):
                with vantrel.open(**kwargs) as chip:
                    seen[key].add((chip.bridge, chip.model))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=opener, args=(dict(address=0x20, bridge="CP2112"), "CP2112")),
               threading.Thread(target=opener, args=(dict(address=0x24, bridge="FT260"), "FT260"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert seen == {"CP2112": {("BusCP2112", "PX8814")}, "FT260": {("BusFT260EV1", "PX8812")}}
