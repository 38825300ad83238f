// fourpair_watch: runs the PX8814 at 0x20 in AUTO mode with 4-pair 90 W power and redraws the short
// status screen after every poll.

#include "common/monitor.hpp"

int main() {
    using namespace vantrel::programs;
    return watch_main({ScreenForm::Short, PowerPlan::FourPair90W, /*log_file=*/false, std::nullopt});
}
