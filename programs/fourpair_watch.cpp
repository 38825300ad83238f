// fourpair_watch: runs the PX8814 at 0x20 in AUTO mode with 4-pair 90 W power and redraws the short
// status screen after every poll.

#include "common/monitor.hpp"

int main(int argc, char** argv) {
    using namespace vantrel::programs;
    const ProgramInfo info{
        "fourpair_watch",
        "Runs the PX8814 at I2C address 0x20 in AUTO mode with 4-pair power (90 W per port pair) and\n"
        "redraws the short status screen after every poll: temperature, supply and, for every port, its\n"
        "detection, classes and power."};
    return program_main(argc, argv, info, [] {
        return watch_main({ScreenForm::Short, PowerPlan::FourPair90W, /*log_file=*/false, std::nullopt});
    });
}
