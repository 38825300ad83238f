# The library from Python in ten lines (the README shows this file).
import time
import vantrel

with vantrel.open("PX8814", 0x20, bridge="CP2112") as chip:  # closes the bus however the block ends
    chip.hw_reset_pse()
    chip.set_port_mode_semi_auto(2)
    chip.set_port_detection_connection_check_classification_enable(2)
    time.sleep(1)  # detection and classification take some 300 ms
    chip.push_button_port_on(2)
    time.sleep(0.2)  # power good follows power enable after TSTART
    print(f"Port 2: {chip.snapshot().ports[2].power:.2f} W")
