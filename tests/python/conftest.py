"""Fixtures: the chips of the examples' virtual bench (a PX8814 at 0x20 behind a CP2112 and a PX8812
at 0x24 behind an FT260), each reset so that a test starts from the chip's power-up state."""

import os

import pytest

import vantrel


@pytest.fixture(autouse=True)
def _virtual_board():
    if not os.environ.get("VANTREL_HIDAPI") or not os.environ.get("VANTREL_VBOARD"):
        pytest.fail("VANTREL_HIDAPI and VANTREL_VBOARD must name the virtual board and its scenario")


@pytest.fixture
def px8814():
    with vantrel.open("PX8814", 0x20, bridge="CP2112") as chip:
        chip.hw_reset_pse()
        yield chip


@pytest.fixture
def px8812():
    with vantrel.open(address=0x24, bridge="FT260", serial="FT0001") as chip:
        chip.hw_reset_pse()
        yield chip


@pytest.fixture
def restores_firmware():
    """For a test that ends an update half-way on the CP2112's chips: they get their firmware back, so
    the tests after it find them running."""
    yield
    vantrel.flash(os.path.join(os.environ["VANTREL_TEST_DATA"], "sample_image.c"), bridge="CP2112")
