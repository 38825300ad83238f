"""Class demotion, the bootloader's progress and Ctrl+C in a long routine."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import vantrel


@pytest.mark.parametrize("available,requested,assigned", [(8, 4, 4), (4, 8, 4), (5, 8, 4), (7, 8, 6), (2, 4, None),
                                                          (4, 0, 3)])
def test_single_signature_demotion(available, requested, assigned):
    assert vantrel.get_power_demotion_assigned_class(available, requested) == assigned


@pytest.mark.parametrize("given,number,label", [("3d", 3, "3d"), ("3D", 3, "3d"), (3, 3, "3d"), ("5", 5, "5d"),
                                                (None, None, None)])
def test_dual_signature_labels(given, number, label):
    assert vantrel.convert_dual_signature_class_to_int(given) == number
    assert vantrel.convert_dual_signature_class_to_d_str(given) == label


def test_bootloader_reports_progress_up_to_the_whole_image():
    image = os.path.join(os.environ["VANTREL_TEST_DATA"], "sample_image.c")
    seen = []
    loader = vantrel.Bootloader()
    assert loader.addresses
    result = loader.bootload(image, progress=lambda sent, total: seen.append((sent, total)))
    assert isinstance(result, str) and not loader.flashing_incomplete
    assert seen and seen[-1][0] == seen[-1][1] and [s for s, _ in seen] == sorted(s for s, _ in seen)


def test_an_error_in_the_progress_callback_ends_the_update(restores_firmware):
    image = os.path.join(os.environ["VANTREL_TEST_DATA"], "sample_image.c")
    loader = vantrel.Bootloader()

    def refuse(sent, total):
        raise OSError("bench power lost")

    with pytest.raises(OSError, match="bench power lost"):
        loader.bootload(image, progress=refuse)
    assert loader.flashing_incomplete


def test_ctrl_c_ends_a_long_routine_with_keyboard_interrupt():
    script = textwrap.dedent("""
        import sys, vantrel
        with vantrel.open("PX8814", bridge="CP2112") as chip:
            print("polling", flush=True)
            try:
                vantrel.time_port_on(chip, 0, timeout=60.0)
            except KeyboardInterrupt:
                print("interrupted, open:", chip.is_open, flush=True)
                sys.exit(3)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "polling\n"
    time.sleep(0.3)
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=20)
    assert proc.returncode == 3 and out == "interrupted, open: True\n"
    assert time.monotonic() - start < 5
