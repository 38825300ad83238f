// twopair_watch: fourpair_watch with 2-pair 30 W power per port.

#include "common/monitor.hpp"

int main(int argc, char** argv) {
    using namespace vantrel::programs;
    const ProgramInfo info{
        "twopair_watch",
        "Runs the PX8814 at I2C address 0x20 in AUTO mode with 2-pair power (30 W per port) and redraws\n"
        "the short status screen after every poll: temperature, supply and, for every port, its\n"
        "detection, classes and power."};
    return program_main(argc, argv, info, [] {
        return watch_main({ScreenForm::Short, PowerPlan::TwoPair30W, /*log_file=*/false, std::nullopt});
    });
}
