// twopair_watch: fourpair_watch with 2-pair 30 W power per port.

#include "common/monitor.hpp"

int main() {
    using namespace vantrel::programs;
    return watch_main({ScreenForm::Short, PowerPlan::TwoPair30W, /*log_file=*/false, std::nullopt});
}
