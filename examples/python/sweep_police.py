"""A characterisation sweep: powers a port, steps its 2-pair police power and records, per step, what
the chip reports, as CSV (one row per setting). On the virtual board port 2 has a 9.5 W PD, so the
port is cut off at the settings below 9.5 W.

    python3 examples/python/sweep_police.py --port 2 --output sweep.csv
"""

import argparse
import csv
import sys
import time

import vantrel


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=2)
    parser.add_argument("--address", type=lambda s: int(s, 0), default=0x20)
    parser.add_argument("--output", default="-", help="CSV file ('-': standard output)")
    parser.add_argument("--from-w", type=float, default=4.0)
    parser.add_argument("--to-w", type=float, default=20.0)
    parser.add_argument("--step-w", type=float, default=2.0)
    args = parser.parse_args()

    out = sys.stdout if args.output == "-" else open(args.output, "w", newline="")
    writer = csv.writer(out)
    writer.writerow(["police_set_w", "police_read_w", "power_good", "voltage_v", "current_a", "power_w"])
    with vantrel.open(address=args.address, bridge="CP2112") as chip:
        chip.hw_reset_pse()
        chip.set_port_mode_semi_auto(args.port)
        chip.set_port_detection_connection_check_classification_enable(args.port)
        vantrel.time_port_class_done(chip, args.port, timeout=2.0)
        setting = args.from_w
        while setting <= args.to_w + 1e-9:
            # Each step starts from a powered port (power-up sets the class's police), then polices
            # it at the setting and waits beyond the overload time before reading.
            if not chip.get_port_power_enable_and_good(args.port):
                chip.push_button_port_on(args.port)
                vantrel.time_port_on(chip, args.port, timeout=1.0)
            chip.set_2p_port_police_power_w(args.port, setting)
            time.sleep(0.2)
            p = chip.snapshot().ports[args.port]
            writer.writerow([f"{setting:.2f}", f"{p.police_2p_w:.2f}", p.power_good, f"{p.voltage:.3f}",
                             f"{p.current:.4f}", f"{p.power:.3f}"])
            setting += args.step_w
        chip.push_button_port_off(args.port)
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
