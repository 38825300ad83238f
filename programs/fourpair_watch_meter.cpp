// fourpair_watch_meter: runs the PX8814 at 0x20 in AUTO mode with 4-pair 90 W power and redraws the
// long status screen, with date and time, firmware and detection signatures, after every poll; the same
// lines go to a log file in the working directory.

#include "common/monitor.hpp"

int main(int argc, char** argv) {
    using namespace vantrel::programs;
    const ProgramInfo info{
        "fourpair_watch_meter",
        "Runs the PX8814 at I2C address 0x20 in AUTO mode with 4-pair power (90 W per port pair) and\n"
        "redraws the long status screen after every poll: date and time, firmware, temperature, supply\n"
        "and, for every port, its detection with resistance and capacitance, classes and power. The same\n"
        "lines go to fourpair_watch_<start time>.log in the working directory."};
    return program_main(argc, argv, info, [] {
        return watch_main({ScreenForm::Long, PowerPlan::FourPair90W, /*log_file=*/true, /*dev_index=*/2});
    });
}
