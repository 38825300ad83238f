// fourpair_watch_meter: runs the PX8814 at 0x20 in AUTO mode with 4-pair 90 W power and redraws the
// long status screen, with date and time, firmware and detection signatures, after every poll; the same
// lines go to a log file in the working directory.

#include "common/monitor.hpp"

int main() {
    using namespace vantrel::programs;
    return watch_main({ScreenForm::Long, PowerPlan::FourPair90W, /*log_file=*/true, /*dev_index=*/2});
}
