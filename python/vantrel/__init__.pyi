"""Type stubs of the vantrel package (the native module _vantrel re-exported)."""

from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar

import builtins
import enum

_Chip = TypeVar("_Chip", bound="PSE")
_Loader = TypeVar("_Loader", bound="Bootloader")

__version__: str

class _pybind11_type(type):
    """The metaclass pybind11 gives every class of the module (pybind11_builtins.pybind11_type)."""

class Error(builtins.Exception):
    """Every error the library reports."""

class AttributeError(Error, builtins.AttributeError):
    """A name or a state that an object does not have."""

class ConnectionError(Error, builtins.ConnectionError):
    """The bridge could not be reached or went away."""

class HidSmbusError(Error, builtins.OSError):
    """A failing status of the CP2112 library; .status is its code, .name its name."""
    status: int
    name: str

class LookupError(Error, builtins.LookupError):
    """A key that a table does not hold."""

class NAKError(Error, builtins.OSError):
    """A slave that does not acknowledge its address."""

class RuntimeError(Error, builtins.RuntimeError):
    """A failure of the bridge or its library that fits no narrower kind."""

class TimeoutError(Error, builtins.TimeoutError):
    """A bridge exchange that did not finish in time."""

class TypeError(Error, builtins.TypeError):
    """An argument of the wrong kind."""

class ValueError(Error, builtins.ValueError):
    """A bad argument value."""

class AutoclassPowerResult(metaclass=_pybind11_type):
    """Autoclass power in watts (0 when none came) and seconds."""
    @property
    def watts(self) -> float:
        """Autoclass power, watts (0 when no measurement came)."""
    @property
    def seconds(self) -> float:
        """Seconds the poll took."""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class Bootloader(metaclass=_pybind11_type):
    """Loads firmware into every PX881x chip on one bus; use it in a `with` block to close the bus."""
    def __init__(self, addresses: Optional[List[int]] = None, baud: float = 400000.0, *, bridge: Optional[str] = None, serial: Optional[str] = None, dev_index: Optional[int] = None) -> None:
        """Opens a bus and finds the chips (or takes `addresses`); resets the chips. `bridge`, `serial` and `dev_index` choose the bridge as open() does; without them the first bridge found is used."""
    def __enter__(self: _Loader) -> _Loader:
        """The bootloader itself, for a `with` block."""
    def __exit__(self, *args: object) -> bool:
        """Closes the bus, also when the block ends with an error."""
    def close(self) -> None:
        """Closes the bus; the bootloader makes no transfer afterwards."""
    def bootload(self, path: str, progress: Optional[Callable[[int, int], None]] = None) -> str:
        """Updates every chip from an image file; returns the result text ('Success', or 'Error: ...' without raising: flash() raises). `progress(sent, total)` is called as the image streams."""
    @property
    def addresses(self) -> List[int]:
        """The chips' addresses."""
    @property
    def flashing_incomplete(self) -> bool:
        """True when a flashing sequence began and did not end: the chips need the update again."""

class Bridge(metaclass=_pybind11_type):
    """A bridge attached: on USB, or held by its kernel driver (hid-cp2112, hid-ft260)."""
    @property
    def kind(self) -> str:
        """'CP2112' or 'FT260'."""
    @property
    def serial(self) -> Optional[str]:
        """The USB serial number; None for a kernel-held bridge."""
    @property
    def vid(self) -> Optional[int]:
        """USB vendor ID; None for a kernel-held bridge."""
    @property
    def pid(self) -> Optional[int]:
        """USB product ID; None for a kernel-held bridge."""
    @property
    def index(self) -> Optional[int]:
        """A CP2112's index among those of its product ID (open's dev_index); None for a kernel-held bridge."""
    @property
    def device(self) -> Optional[str]:
        """A kernel-held bridge's '/dev/i2c-N' (open's bus); None on USB."""
    @property
    def driver(self) -> Optional[str]:
        """'hid-cp2112' or 'hid-ft260' for a kernel-held bridge; None on USB."""
    @property
    def label(self) -> str:
        """'FT260 FT0001 (0403:6030)', 'CP2112 on /dev/i2c-3 (hid-cp2112)'."""
    @property
    def chips(self) -> List[BridgeChip]:
        """The chips answering behind it."""
    @property
    def error(self) -> Optional[str]:
        """Why it could not be read, or None."""
    def to_dict(self) -> Dict[str, Any]:
        """The bridge as vantrel list --json has it."""

class BridgeChip(metaclass=_pybind11_type):
    """A chip answering behind a bridge, as vantrel list shows it."""
    @property
    def addresses(self) -> List[int]:
        """Its quads' I2C addresses ([0x20, 0x21])."""
    @property
    def state(self) -> str:
        """'running', 'bootloader' or 'unknown' (a model not driven)."""
    @property
    def model(self) -> Optional[str]:
        """'PX8814', ...; None in the bootloader or for a model not driven."""
    @property
    def chip_revision(self) -> int:
        """The CHIP_REVISION byte read."""
    @property
    def firmware_revision(self) -> Optional[int]:
        """FIRMWARE_REVISION; None in the bootloader."""
    def to_dict(self) -> Dict[str, Any]:
        """The chip as vantrel list --json has it."""

class ChipEvents(metaclass=_pybind11_type):
    """The latched events of every quad and port, from one read of each register."""
    @property
    def quads(self) -> List[QuadEvents]:
        """QuadEvents per quad."""
    @property
    def ports(self) -> List[PortEvents]:
        """PortEvents by system port."""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class ChipId(metaclass=_pybind11_type):
    """Identification registers, each byte masked by its field and left in place."""
    @property
    def manufacturer_id(self) -> int:
        """VENDOR_ID manufacturer field, masked in place."""
    @property
    def ic_id(self) -> int:
        """VENDOR_ID IC field, masked in place."""
    @property
    def firmware_major_revision(self) -> int:
        """FIRMWARE_REVISION major field, masked in place."""
    @property
    def firmware_minor_revision(self) -> int:
        """FIRMWARE_REVISION minor field, masked in place."""
    @property
    def firmware_micro_version(self) -> int:
        """FIRMWARE_MICRO_VERSION."""
    @property
    def device_id(self) -> int:
        """CHIP_REVISION device ID field, masked in place (not shifted)."""
    @property
    def silicon_revision(self) -> int:
        """CHIP_REVISION silicon revision field, masked in place."""
    @property
    def sense_resistor(self) -> int:
        """CHIP_REVISION sense resistor field, masked in place."""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class ChipSnapshot(metaclass=_pybind11_type):
    """The chip's state from one pass over its registers."""
    @property
    def quads(self) -> List[QuadSnapshot]:
        """QuadSnapshot per quad."""
    @property
    def ports(self) -> List[PortSnapshot]:
        """PortSnapshot by system port."""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class Definitions(metaclass=_pybind11_type):
    """A model's definitions set: its register map and constants."""
    @property
    def name(self) -> str:
        """'DEFS', 'PX8814DEFS', ..."""
    def register(self, ident: str) -> Register:
        """The register of an identifier (AttributeError if the map has none)."""
    @property
    def registers(self) -> list:
        """Every register of the map, by identifier."""
    def register_at(self, addr: int) -> Register:
        """The register at an address, or None."""
    @property
    def ports(self) -> List[int]:
        """The model's system ports."""
    @property
    def port_pairs(self) -> List[int]:
        """The model's port pairs."""
    @property
    def quads(self) -> List[int]:
        """The model's quads."""

class Encoding(metaclass=_pybind11_type):
    """The named values of a field, or of a whole register (group '')."""
    @property
    def group(self) -> str:
        """The field it encodes; '' for the whole register."""
    @property
    def values(self) -> List[EncodingValue]:
        """Every named value."""
    def value(self, id: str) -> int:
        """The value of an identifier (AttributeError if unknown)."""
    def text(self, value: int) -> Optional[str]:
        """The display text of a value, or None."""
    def id(self, value: int) -> Optional[str]:
        """The identifier of a value, or None."""

class EncodingValue(metaclass=_pybind11_type):
    """One named value of an encoding."""
    @property
    def value(self) -> int:
        """The value."""
    @property
    def id(self) -> str:
        """Its identifier."""
    @property
    def text(self) -> Optional[str]:
        """Its display text, or None."""

class Field(metaclass=_pybind11_type):
    """One bit field of a register."""
    @property
    def name(self) -> str:
        """The field's name."""
    @property
    def mask(self) -> Optional[int]:
        """Its mask in the register, or None."""
    @property
    def pos(self) -> Optional[int]:
        """Its lowest bit's position, or None."""

class PSE(metaclass=_pybind11_type):
    """One PX881x chip, both of its quads, over the bus it owns."""
    @property
    def model(self) -> str:
        """'PX8814', ..."""
    @property
    def defs(self) -> Definitions:
        """The model's definitions set."""
    @property
    def slave_address(self) -> int:
        """The current 7-bit address."""
    @property
    def is_open(self) -> bool:
        """Whether the bus is open."""
    @property
    def bridge(self) -> Optional[str]:
        """The bus driver's name ('BusCP2112', 'BusFT260EV1'), or None once closed."""
    def close(self) -> None:
        """Closes the bus; the chip makes no transfer afterwards."""
    def __enter__(self: _Chip) -> _Chip:
        """The chip itself, for a `with` block."""
    def __exit__(self, *args: object) -> bool:
        """Closes the bus, also when the block ends with an error."""
    def read_register(self, name: str, *, quad: int = 0) -> int:
        """The value of a register, or of one field with 'NAME.FIELD', read by its name in the model's map (any case). An unknown name is a LookupError naming the nearest ones; a write-only register, a ValueError, before any transfer."""
    def read_fields(self, name: str, *, quad: int = 0) -> Dict[str, int]:
        """Every field of a register by name, from one read: {field: value}."""
    def write_register(self, name: str, value: Optional[int | str] = None, *, fields: Optional[Dict[str, int | str]] = None, quad: int = 0) -> int:
        """Writes a register by name: a whole value, one field with 'NAME.FIELD', or several fields at once with fields={...} (the others keep their bits). Returns what the chip reads back."""
    def pulse_reset(self, reset_time_sec: float = 0.1) -> None:
        """Pulses the reset line."""
    def hw_reset_pse(self) -> None:
        """Pulses the reset line and waits for the chip to boot."""
    def hw_oss_toggle(self) -> None:
        """Inverts the OSS (emergency shutdown) line."""
    def address_quad(self, quad: int) -> int:
        """Addresses a quad; returns the new address."""
    def read(self, reg_addr: int, do_print: bool = False, print_null: bool = True) -> int:
        """Reads one register at the current address."""
    def read16(self, reg_addr: int) -> int:
        """Reads two registers, the given one as the low byte."""
    def write(self, reg_addr: int, data: int) -> None:
        """Writes one register."""
    def read_mod_write_mask(self, reg_addr: int, data: int, mask: int) -> None:
        """Replaces the bits under mask with those of data."""
    def get_global_interrupt_status(self, quad: int = 0) -> int:
        """The INTERRUPT byte of a quad."""
    def get_global_interrupt_mask(self, quad: int = 0) -> int:
        """The INTERRUPT_MASK byte of a quad."""
    def set_global_interrupt_mask(self, mask: int, quad: int = 0) -> None:
        """Writes INTERRUPT_MASK of a quad (1 = kind enabled)."""
    def get_port_power_enable_change(self, port: int, clear_on_read: int = 0) -> int:
        """The port's power-enable change bit."""
    def get_port_power_good_change(self, port: int, clear_on_read: int = 0) -> int:
        """The port's power-good change bit."""
    def get_port_detect_connection_check_done(self, port: int, clear_on_read: int = 0) -> int:
        """The port's detection/connection-check done bit."""
    def get_port_class_done(self, port: int, clear_on_read: int = 0) -> int:
        """The port's class-done bit."""
    def get_port_disconnect_fault(self, port: int, clear_on_read: int = 0) -> int:
        """The port's disconnect bit."""
    def get_port_start_fault(self, port: int, clear_on_read: int = 0) -> int:
        """The port's start fault bit."""
    def get_port_ilim_fault(self, port: int, clear_on_read: int = 0) -> int:
        """The port's current-limit fault bit."""
    def get_port_power_on_fault(self, port: int, clear_on_read: int = 0) -> int:
        """The port's POWER_ON_FAULT code 0-3."""
    def get_supply_event(self, quad: int = 0, clear_on_read: int = 0) -> int:
        """The SUPPLY_EVENT byte of a quad."""
    def read_events(self) -> ChipEvents:
        """The latched events of every quad and port; reads the clear-on-read views, which clears them."""
    def get_probed_detection_status(self, port: int) -> int:
        """The DETECT code of the port's probe status."""
    def get_probed_class_status(self, port: int) -> int:
        """The CLASS code of the port's probe status."""
    def get_power_status(self, quad: int = 0) -> int:
        """The POWER_STATUS byte of a quad."""
    def get_port_power_enable(self, port: int) -> int:
        """The port's power-enable bit."""
    def get_port_power_good(self, port: int) -> int:
        """The port's power-good bit."""
    def get_port_power_enable_and_good(self, port: int) -> bool:
        """Whether the port is enabled and good."""
    def get_port_pair_connection_check(self, port_pair: int, do_print: bool = False) -> int:
        """The pair's connection check code 0-3."""
    def set_port_mode(self, port: int, mode: int, do_print: bool = False) -> None:
        """Sets a port's mode (0 OFF, 1 MANUAL, 2 SEMI_AUTO, 3 AUTO)."""
    def set_port_mode_shutdown(self, port: int, do_print: bool = False) -> None:
        """Puts a port into OFF mode."""
    def set_port_mode_manual(self, port: int, do_print: bool = False) -> None:
        """Puts a port into MANUAL mode."""
    def set_port_mode_semi_auto(self, port: int, do_print: bool = False) -> None:
        """Puts a port into SEMI_AUTO mode."""
    def set_port_mode_auto(self, port: int, do_print: bool = False) -> None:
        """Puts a port into AUTO mode."""
    def set_all_ports_mode(self, mode: int, do_print: bool = False) -> None:
        """Sets every port's mode."""
    def get_port_mode(self, port: int) -> int:
        """The port's mode."""
    def set_port_detection_connection_check_classification_enable(self, port: int, value: int = 1) -> None:
        """Enables (1) or disables (0) the port's detection and classification."""
    def set_port_dc_disconnect_enable(self, port: int, value: int = 1) -> None:
        """Enables the port's DC disconnect."""
    def set_port_power_priority(self, port: int, value: int = 1) -> None:
        """1 makes the port low priority: an OSS event shuts it down."""
    def get_port_disconnect_enable(self, port: int) -> int:
        """The port's DC disconnect enable bit."""
    def set_port_detection_connection_check_enable(self, port: int, value: int = 1) -> None:
        """Enables the port's detection and connection check."""
    def get_port_detection_connection_check_enable(self, port: int) -> int:
        """The port's detection/connection-check enable bit."""
    def set_port_classification_enable(self, port: int, value: int = 1) -> None:
        """Enables the port's classification."""
    def get_port_classification_enable(self, port: int) -> int:
        """The port's classification enable bit."""
    def get_port_power_priority(self, port: int) -> int:
        """The port's priority bit (1: low priority)."""
    def set_port_disable_pcut(self, port: int, value: int = 1) -> None:
        """1 disables the port's power cut."""
    def get_port_disable_pcut(self, port: int) -> int:
        """The port's pcut-disable bit."""
    def set_port_pair_mode(self, port_pair: int, mode: int, do_print: bool = False) -> None:
        """Sets both ports of a pair to a mode in one write."""
    def set_port_pair_detection_connection_check_classification_enable(self, port_pair: int, value: int = 1, do_print: bool = False) -> None:
        """Enables detection and classification of both ports of a pair."""
    def set_port_multi_bit_priority(self, port: int, priority: int) -> None:
        """The port's multi-bit priority, 0 highest to 7 lowest."""
    def get_port_multi_bit_priority(self, port: int) -> int:
        """The port's multi-bit priority."""
    def get_port_pair_power_enable_and_good(self, port_pair: int) -> bool:
        """Whether both ports of the pair are enabled and good."""
    def get_port_2p_pcut_fault(self, port: int, clear_on_read: int = 0) -> int:
        """The port's 2-pair power cut fault bit."""
    def get_4p_pcut_fault(self, port_pair: int, clear_on_read: int = 0) -> int:
        """The pair's 4-pair power cut bit."""
    def get_over_temperature_event(self, quad: int = 0, clear_on_read: int = 0) -> int:
        """The quad's over-temperature event bit."""
    def get_vpwr_uvlo_event(self, quad: int = 0, clear_on_read: int = 0) -> int:
        """The quad's VPWR under-voltage event bit."""
    def get_port_map(self) -> List[int]:
        """The logical-to-physical port map, p8 first."""
    def set_port_map(self, p8: int, p7: int, p6: int, p5: int, p4: int, p3: int, p2: int, p1: int) -> None:
        """Maps logical ports 8..1 onto physical ports 0-7 (the chip takes it once per reset)."""
    def get_global_auto_mode_status(self) -> int:
        """1 when the current quad's AUTO pin selects AUTO mode."""
    def get_global_slave_address(self) -> int:
        """The current quad's address-pin setting (its address minus 0x20)."""
    def global_write(self, reg_addr: int, value: int) -> None:
        """Writes to the broadcast address every chip accepts."""
    def write_both_quads(self, reg_addr: int, data: int) -> None:
        """Writes quad 0, then quad 1 where the model has it."""
    def get_4p_police_power_w(self, port_pair: int, do_print: bool = False) -> float:
        """The pair's 4-pair police power in watts."""
    def set_4p_police_power_w(self, port_pair: int, power: float) -> None:
        """Sets the pair's 4-pair police power in watts."""
    def get_firmware_micro_revision(self, do_print: bool = False) -> int:
        """FIRMWARE_MICRO_VERSION."""
    def set_port_autoclass_manual_measurement(self, port: int) -> None:
        """Starts an autoclass measurement of the port."""
    def get_raw_port_autoclass_power(self, port: int, do_print: bool = False) -> int:
        """The port's 7-bit measured autoclass power."""
    def push_button_port_on(self, port: int) -> None:
        """Powers the port on."""
    def push_button_port_off(self, port: int) -> None:
        """Powers the port off."""
    def push_button_port_pair_on(self, port_pair: int, do_print: bool = False) -> None:
        """Powers both ports of a pair on."""
    def push_button_port_pair_off(self, port_pair: int) -> None:
        """Powers both ports of a pair off."""
    def push_button_all_ports_on(self) -> None:
        """Powers every port on."""
    def push_button_all_ports_off(self) -> None:
        """Powers every port off."""
    def push_button_port_restart_detect_and_class(self, port: int) -> None:
        """Restarts the port's detection and classification."""
    def push_button_reset_port(self, port: int) -> None:
        """Resets the port."""
    def push_button_clear_all_interrupts(self, quad: int = 0) -> None:
        """Clears every latched event of a quad."""
    def set_2p_port_police_power_w(self, port: int, power: float) -> None:
        """Sets the port's 2-pair police power in watts."""
    def get_2p_port_police_power_w(self, port: int, do_print: bool = False) -> float:
        """The port's 2-pair police power in watts."""
    def get_power_config(self, port: int) -> Tuple[int, int]:
        """(allocation code, 2P/4P mode bit) of a port."""
    def get_power_allocation(self, port: int, do_print: bool = False) -> Optional[float]:
        """Watts allocated to the port, or None for an allocation without power."""
    def set_power_config(self, quad: int, pair0_power_4p: int, pair0_power_allocation: int, pair1_power_4p: int, pair1_power_allocation: int) -> None:
        """Writes the whole POWER_ALLOCATION of a quad."""
    def set_power_allocation(self, port_pair: int, power_allocation: int) -> None:
        """Changes only the pair's allocation code."""
    def global_get_id(self) -> ChipId:
        """The identification registers of the current quad."""
    def get_firmware_revision(self, do_print: bool = False) -> int:
        """FIRMWARE_REVISION."""
    def get_global_temperature(self) -> float:
        """Die temperature, degrees C."""
    def get_vpwr_voltage(self) -> float:
        """Supply voltage VPWR, volts."""
    def get_port_voltage(self, port: int) -> float:
        """The port's voltage, volts."""
    def get_port_current(self, port: int) -> float:
        """The port's current, amperes."""
    def port_get_resistance(self, port: int) -> float:
        """The port's detection resistance, ohms."""
    def port_get_capacitance(self, port: int) -> float:
        """The port's detection capacitance, farads."""
    def get_port_class_requested(self, port: int) -> int:
        """The class code the PD requested."""
    def get_port_class_assigned(self, port: int) -> int:
        """The class code the chip assigned."""
    def get_port_calculated_autoclass_power(self, port: int) -> float:
        """The port's autoclass power, watts."""
    def snapshot(self) -> ChipSnapshot:
        """The whole chip read in one pass, without clearing anything latched."""

class PX8812(PX8813):
    """The single-quad, 4-port model."""

class PX8813(PX8814):
    """The 8-port model with 2-pair power only."""

class PX8814(PSE):
    """The 8-port, 4-pair model."""
    def set_port_manual_police(self, port: int, enable: int = 1) -> None:
        """1: the host sets the port's police registers."""
    def set_port_foldback(self, port: int, enable: int) -> None:
        """Optional foldback (1) or the default (0)."""
    def set_port_inrush(self, port: int, enable: int) -> None:
        """Optional inrush (1) or the default (0)."""
    def get_port_manual_police(self, port: int, do_print: bool = False) -> int:
        """1 when the host sets the port's police registers."""
    def get_port_foldback(self, port: int) -> int:
        """The port's foldback bit."""
    def get_port_inrush(self, port: int) -> int:
        """The port's inrush bit."""

class PortEvents(metaclass=_pybind11_type):
    """One port's event bits (0 or 1); power_on_fault is the 2-bit code."""
    @property
    def power_enable_change(self) -> int:
        """get_port_power_enable_change"""
    @property
    def power_good_change(self) -> int:
        """get_port_power_good_change"""
    @property
    def detect_cc_done(self) -> int:
        """get_port_detect_connection_check_done"""
    @property
    def class_done(self) -> int:
        """get_port_class_done"""
    @property
    def pcut_fault(self) -> int:
        """get_port_2p_pcut_fault"""
    @property
    def disconnect(self) -> int:
        """get_port_disconnect_fault"""
    @property
    def start_fault(self) -> int:
        """get_port_start_fault"""
    @property
    def ilim_fault(self) -> int:
        """get_port_ilim_fault"""
    @property
    def power_on_fault(self) -> int:
        """get_port_power_on_fault"""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class PortSnapshot(metaclass=_pybind11_type):
    """One port's state; each value is what the single operation returns."""
    @property
    def port(self) -> int:
        """system port"""
    @property
    def detection_status(self) -> int:
        """get_probed_detection_status"""
    @property
    def class_status(self) -> int:
        """get_probed_class_status"""
    @property
    def power_enable(self) -> int:
        """get_port_power_enable"""
    @property
    def power_good(self) -> int:
        """get_port_power_good"""
    @property
    def mode(self) -> int:
        """get_port_mode"""
    @property
    def disconnect_enable(self) -> int:
        """get_port_disconnect_enable"""
    @property
    def detection_enable(self) -> int:
        """get_port_detection_connection_check_enable"""
    @property
    def classification_enable(self) -> int:
        """get_port_classification_enable"""
    @property
    def power_priority(self) -> int:
        """get_port_power_priority (1: low priority)"""
    @property
    def disable_pcut(self) -> int:
        """get_port_disable_pcut"""
    @property
    def multi_bit_priority(self) -> int:
        """get_port_multi_bit_priority"""
    @property
    def police_2p_w(self) -> float:
        """get_2p_port_police_power_w"""
    @property
    def police_4p_w(self) -> float:
        """get_4p_police_power_w of the port's pair"""
    @property
    def power_allocation_code(self) -> int:
        """get_power_config().first"""
    @property
    def power_2p4p_mode(self) -> int:
        """get_power_config().second"""
    @property
    def power_allocation_w(self) -> Optional[float]:
        """get_power_allocation; empty where that has no power or refuses the code"""
    @property
    def voltage(self) -> float:
        """get_port_voltage, volts"""
    @property
    def current(self) -> float:
        """get_port_current, amperes"""
    @property
    def power(self) -> float:
        """voltage x current, watts"""
    @property
    def resistance(self) -> float:
        """port_get_resistance, ohms"""
    @property
    def capacitance(self) -> float:
        """port_get_capacitance, farads"""
    @property
    def class_requested(self) -> int:
        """get_port_class_requested"""
    @property
    def class_assigned(self) -> int:
        """get_port_class_assigned"""
    @property
    def autoclass_detected(self) -> int:
        """get_port_autoclass_detected"""
    @property
    def autoclass_power_raw(self) -> int:
        """get_raw_port_autoclass_power"""
    @property
    def autoclass_power_w(self) -> float:
        """get_port_calculated_autoclass_power"""
    @property
    def connection_check(self) -> int:
        """get_port_pair_connection_check of the port's pair"""
    @property
    def events(self) -> PortEvents:
        """from the read-only views: nothing is cleared"""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class QuadEvents(metaclass=_pybind11_type):
    """One quad's event registers as read, whole bytes."""
    @property
    def power_event(self) -> int:
        """POWER_EVENT byte."""
    @property
    def probe_event(self) -> int:
        """PROBE_EVENT byte."""
    @property
    def disconnect_pcut_fault(self) -> int:
        """DISCONNECT_PCUT_FAULT byte."""
    @property
    def ilim_start_fault(self) -> int:
        """ILIM_START_FAULT byte."""
    @property
    def supply_event(self) -> int:
        """get_supply_event"""
    @property
    def power_on_fault(self) -> int:
        """POWER_ON_FAULT byte."""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class QuadSnapshot(metaclass=_pybind11_type):
    """One quad's state."""
    @property
    def interrupt(self) -> int:
        """get_global_interrupt_status"""
    @property
    def interrupt_mask(self) -> int:
        """get_global_interrupt_mask"""
    @property
    def events(self) -> QuadEvents:
        """the read-only views of the event registers"""
    @property
    def temperature(self) -> float:
        """get_global_temperature, degrees C"""
    @property
    def vpwr(self) -> float:
        """get_vpwr_voltage, volts"""
    @property
    def firmware_revision(self) -> int:
        """get_firmware_revision"""
    @property
    def id(self) -> ChipId:
        """global_get_id"""
    @property
    def registers(self) -> builtins.bytes:
        """The 256 register bytes read in this pass by address; every other byte is 0."""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class Register(metaclass=_pybind11_type):
    """One register of a model's map."""
    @property
    def ident(self) -> str:
        """Its identifier in the map."""
    @property
    def name(self) -> str:
        """Its name."""
    @property
    def addr(self) -> int:
        """Its address."""
    @property
    def rw(self) -> Optional[str]:
        """Its access ('RO', 'RW', ...), or None."""
    @property
    def default(self) -> Optional[int]:
        """Its reset value, or None."""
    @property
    def readable(self) -> bool:
        """Whether a read returns its value."""
    @property
    def writable(self) -> bool:
        """Whether a write sets it."""
    @property
    def clears_on_read(self) -> bool:
        """Whether a read clears what it latched."""
    @property
    def is_command(self) -> bool:
        """Whether a write acts (push buttons) rather than sets a value."""
    @property
    def is_flash(self) -> bool:
        """Whether it is a flash programming register, which only a firmware update writes."""
    def safe_to_read(self, clearing: bool = False) -> bool:
        """Whether a read changes nothing: readable, not flash programming, and clear-on-read only when `clearing` says the caller keeps what the read clears."""
    @property
    def fields(self) -> List[Field]:
        """Its fields."""
    @property
    def encodings(self) -> List[Encoding]:
        """Its encodings."""
    def field(self, name: str) -> Field:
        """The field of a name (AttributeError if the register has none)."""
    def mask(self, field: str) -> int:
        """A field's mask (AttributeError if unknown)."""
    def pos(self, field: str) -> int:
        """A field's position (AttributeError if unknown)."""
    def has_field(self, field: str) -> bool:
        """Whether the register has the field."""
    def encoding(self, group: str = '') -> Encoding:
        """An encoding by field name; '' the register's own (AttributeError if none)."""

class TimedResult(metaclass=_pybind11_type):
    """Whether a routine's condition was met, and the seconds it took."""
    @property
    def met(self) -> bool:
        """Whether the awaited condition was met."""
    @property
    def seconds(self) -> float:
        """Seconds from the start to the end of the poll."""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

class VoltageCurrent(metaclass=_pybind11_type):
    """A port's voltage and current."""
    @property
    def volts(self) -> float:
        """The port voltage, volts."""
    @property
    def amperes(self) -> float:
        """The port current, amperes."""
    def to_dict(self) -> Dict[str, Any]:
        """The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON."""
    def __eq__(self, other: object) -> bool:
        """Equal when every value is."""

def bridges() -> List[Bridge]:
    """Every bridge attached, as vantrel list lists them: those on USB (CP2112s first, then FT260s), then those their kernel drivers hold, each with the chips answering behind it (read only: nothing on them changes)."""

def flash(path: str, *, progress: Optional[Callable[[int, int], None]] = None, bridge: Optional[str] = None, serial: Optional[str] = None, dev_index: Optional[int] = None, addresses: Optional[List[int]] = None, packet_size: int = 16) -> str:
    """Updates every chip behind the chosen bridge from an image file, as vantrel flash does, and returns the result text; raises on failure."""

def configure_port_2p_auto(chip: PSE, port: int) -> None:
    """AUTO mode with detection and classification enabled, for one port."""

def configure_port_pair_4p_auto(chip: PSE, port_pair: int) -> None:
    """AUTO mode with detection and classification, for both ports of a pair."""

def convert_dual_signature_class_to_d_str(dual_sig_class: Optional[int | str]) -> Optional[str]:
    """The dual-signature label of a class (3 gives '3d'); None stays None."""

def convert_dual_signature_class_to_int(dual_sig_class: Optional[int | str]) -> Optional[int]:
    """The number of a class or label ('3d' gives 3); None stays None."""

def definitions(model: str) -> Definitions:
    """The definitions set of a model."""

def get_dual_signature_power_demotion_assigned_classes(power_available_class: int, pri_requested_class: Optional[int | str], sec_requested_class: Optional[int | str]) -> Tuple[Optional[int], Optional[int]]:
    """(primary, secondary) classes assigned to a dual-signature PD."""

def get_port_power_consumption(chip: PSE, port: int, do_print: bool = False) -> float:
    """The port's power, watts."""

def get_port_voltage_and_current(chip: PSE, port: int, do_print: bool = False) -> VoltageCurrent:
    """The port's voltage and current."""

def get_power_demotion_assigned_class(pse_power_available_class: int, pd_requested_class: int) -> Optional[int]:
    """The class a single-signature PD is assigned with the pair's available class, or None."""

def open(model: Optional[str] = None, address: int = 32, *, bridge: Optional[str] = None, serial: Optional[str] = None, dev_index: Optional[int] = None, baud: Optional[float] = None, bus: Optional[str] = None) -> PSE:
    """Opens the chip at `address` on a bridge and returns it as its model's class; use it in a `with` block to close the bus. `model` (PX8814, PX8813, PX8812) defaults to the one the chip names; `bridge` ('CP2112' or 'FT260') and `serial` choose the bridge, `dev_index` the CP2112 by its index among those of its product ID, `baud` the I2C clock; `bus` ('/dev/i2c-3' or '3') a Linux I2C adapter instead of a USB bridge. Several bridges and none chosen is a ValueError naming them; a choice no bridge matches, a ConnectionError naming those found; a chip in its bootloader, a RuntimeError."""

def open_all(addresses: Sequence[int], *, model: Optional[str] = None, bridge: Optional[str] = None, serial: Optional[str] = None, dev_index: Optional[int] = None, baud: Optional[float] = None, bus: Optional[str] = None) -> List[PSE]:
    """Opens the bridge once and the chips at `addresses` (the quad-0 address of each, in that order) on it, each identified and refused as open does; returns them as a list in the same order. The chips share the bridge, which closes with the last of them; calls from several threads take turns on it. `model` applies to every chip; the other options are open's. No address, or one named twice, is a ValueError; any chip that cannot be opened fails the whole call and closes the bridge."""

def poll_for_autoclass_power_measurement(chip: PSE, port: int, timeout: float = 4.0) -> AutoclassPowerResult:
    """Waits for the port's autoclass power."""

def poll_for_interrupt(chip: PSE, timeout: float, do_print: bool = False) -> TimedResult:
    """Waits until some quad's INTERRUPT is not zero."""

def report_id(chip: PSE) -> ChipId:
    """Logs and returns the identification registers."""

def time_all_ports_on(chip: PSE, timeout: float = 5.0, do_print: bool = False) -> TimedResult:
    """Waits until every port is on."""

def time_port_class_done(chip: PSE, port: int, clear_on_read: bool = False, timeout: float = 1.0, do_print: bool = False) -> TimedResult:
    """Waits for the port's class-done bit."""

def time_port_detect_cc(chip: PSE, port: int, clear_on_read: bool = False, timeout: float = 1.0, do_print: bool = False) -> TimedResult:
    """Waits for the port's detection/connection-check done bit."""

def time_port_off(chip: PSE, port: int, timeout: float = 1.0, do_print: bool = False) -> TimedResult:
    """Waits until the port is neither enabled nor good."""

def time_port_on(chip: PSE, port: int, timeout: float = 2.0, do_print: bool = False) -> TimedResult:
    """Waits until the port is enabled and good."""

# ---- The vocabulary (vocabulary.cpp) ----

class PortMode(enum.IntEnum):
    """A port's mode; the values are PORT_MODE's codes."""
    off = 0
    manual = 1
    semi_auto = 2
    auto = 3

class Detection(enum.IntEnum):
    """A detection result; the values are the probe status's codes."""
    unknown = 0
    short_circuit = 1
    cpd_too_large = 2
    too_low = 3
    valid = 4
    too_high = 5
    open_circuit = 6
    pse_to_pse = 7
    mosfet_fault = 14
    reserved = 15

class ClassResult(enum.IntEnum):
    """A class result; the values are the PX8814 codes (see class_result for any model)."""
    unknown = 0
    class_1 = 1
    class_2 = 2
    class_3 = 3
    class_4 = 4
    class_0_reserved = 5
    class_0 = 6
    over_current = 7
    class_5_4p_ss = 8
    class_6_4p_ss = 9
    class_7_4p_ss = 10
    class_8_4p_ss = 11
    class_4plus_type_1_limited = 12
    class_5_4p_ds = 13
    reserved = 14
    mismatch = 15
    class_5_normal = 16
    class_5_legacy = 17

class PowerOnFault(enum.IntEnum):
    """Why the chip did not power a port; the values are the codes."""
    none = 0
    invalid_detect = 1
    classification_error = 2
    insufficient_power = 3

class PortState(enum.IntEnum):
    """A port's state, as the dashboard colours it."""
    off = 0
    empty = 1
    detecting = 2
    classified = 3
    powered = 4
    fault = 5

class EventKind(enum.IntEnum):
    """What an event reports, as `vantrel events --jsonl` names it."""
    power_on = 0
    power_off = 1
    detection = 2
    class_ = 3
    disconnect = 4
    pcut_fault = 5
    ilim_fault = 6
    start_fault = 7
    power_on_fault = 8
    over_temp = 9
    vdd_uvlo_fail = 10
    vdd_uvlo_warn = 11
    vpwr_uvlo = 12
    port12_pcut = 13
    port34_pcut = 14
    oss = 15

def port_mode(code: int) -> PortMode:
    """The PortMode of PORT_MODE's 2-bit code."""

def detection(code: int) -> Detection:
    """The Detection of a probe status's detection code."""

def class_result(defs: Definitions, code: int) -> ClassResult:
    """The ClassResult of a probe status's class code, by the model's map (chip.defs)."""

def power_on_fault(code: int) -> PowerOnFault:
    """The PowerOnFault of a port's 2-bit POWER_ON_FAULT code."""

def port_state(defs: Definitions, mode: int, detection: int, class_code: int, power_enable: bool, power_good: bool, faulted: bool = False) -> PortState:
    """The PortState of a port from its codes, as `vantrel serve` works it out."""
