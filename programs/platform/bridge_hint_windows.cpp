#include "platform/bridge_hint.hpp"

namespace vantrel::programs::platform {

std::string no_bridge_hint(const std::string&) {
    return ": looked for CP2112 and FT260 bridges on USB. If one is plugged in, see that Windows lists it as a HID "
           "device, and that no other program holds it";
}

}  // namespace vantrel::programs::platform
