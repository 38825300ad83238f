"""vantrel: PX881x PoE PSE controller chips over CP2112 / FT260 USB-I2C bridges.

Open a chip with :func:`open` in a ``with`` block, which closes its bus::

    import vantrel
    with vantrel.open("PX8814", 0x20) as chip:
        chip.set_port_mode_semi_auto(2)

Every error the library reports is a :class:`vantrel.Error`; NAK, time-out, connection, value,
type, attribute and lookup errors are also the matching built-in exceptions. Bus operations release
the GIL, so threads may drive different benches at once. Set ``VANTREL_HIDAPI`` and
``VANTREL_VBOARD`` to run on the virtual board.
"""

from ._vantrel import *  # noqa: F401,F403
from ._vantrel import __version__  # noqa: F401

__all__ = [name for name in dir() if not name.startswith("_")]

# The classes are shown under the package's name, the one users import.
for _name in __all__:
    _obj = globals()[_name]
    if isinstance(_obj, type) and _obj.__module__ == "vantrel._vantrel":
        _obj.__module__ = "vantrel"
del _name, _obj
