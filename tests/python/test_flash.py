"""Firmware updates from Python: the bootloader as a context manager that closes its bus, and flash(),
which raises whenever the update did not succeed."""

import os

import pytest

import vantrel

IMAGE = os.path.join(os.environ["VANTREL_TEST_DATA"], "sample_image.c")


def test_the_bootloader_closes_its_bus_when_the_block_ends():
    with vantrel.Bootloader(bridge="CP2112") as loader:
        assert loader.addresses == [0x20]
        assert loader.bootload(IMAGE) == "Success"
    with pytest.raises(vantrel.ConnectionError, match="the bootloader is closed"):
        loader.bootload(IMAGE)
    with pytest.raises(vantrel.ConnectionError, match="closed"):
        loader.addresses
    # The bridge is free again: a chip behind it opens.
    with vantrel.open(bridge="CP2112") as chip:
        assert chip.model == "PX8814"


def test_the_bootloader_closes_its_bus_when_the_block_raises():
    with pytest.raises(KeyError):
        with vantrel.Bootloader(bridge="CP2112") as loader:
            raise KeyError("bench")
    with pytest.raises(vantrel.ConnectionError):
        loader.bootload(IMAGE)


def test_flash_updates_the_chosen_bridge_reporting_progress():
    seen = []
    assert vantrel.flash(IMAGE, bridge="CP2112", progress=lambda sent, total: seen.append((sent, total))) == "Success"
    assert seen and seen[-1][0] == seen[-1][1] and [s for s, _ in seen] == sorted(s for s, _ in seen)
    with vantrel.open(bridge="CP2112") as chip:
        assert chip.model == "PX8814"


def test_flash_refuses_before_touching_a_chip(tmp_path):
    bad = tmp_path / "not_an_image.c"
    bad.write_text("int x;\n")
    with pytest.raises(vantrel.ValueError, match="^Error: "):
        vantrel.flash(str(bad), bridge="CP2112")
    with pytest.raises(vantrel.ValueError, match="several bridges found"):
        vantrel.flash(IMAGE)
    with pytest.raises(vantrel.ConnectionError, match="no bridge serial NOPE found"):
        vantrel.flash(IMAGE, serial="NOPE")
    with pytest.raises(vantrel.ValueError, match="Packet size 61 greater than maximum 60 for CP2112"):
        vantrel.flash(IMAGE, bridge="CP2112", packet_size=61)


def test_an_error_of_the_progress_callback_ends_flash_with_that_error():
    def refuse(sent, total):
        raise OSError("bench power lost")

    with pytest.raises(OSError, match="bench power lost"):
        vantrel.flash(IMAGE, bridge="CP2112", progress=refuse)
    # The bus was closed on the way out: the next update opens it again.
    assert vantrel.flash(IMAGE, bridge="CP2112") == "Success"


def test_flash_raises_when_the_update_fails():
    # The image is a PX8814's: the PX8812 behind the FT260 is refused before anything is written.
    with pytest.raises(vantrel.RuntimeError, match="^Error: Unexpected Hardware ID from Chip$"):
        vantrel.flash(IMAGE, bridge="FT260")
    with vantrel.open(address=0x24, bridge="FT260") as chip:
        assert chip.model == "PX8812" and chip.get_firmware_revision() == 0x25
