// Windows opens a HID device shared, as the maker's library does; a bridge is exclusive within the
// process only.

#include "device_lock.hpp"

namespace slab {

bool locked_elsewhere(const std::string&) { return false; }

int lock(const std::string&, bool& held) {
    held = false;
    return -1;
}

void unlock(int) {}

}  // namespace slab
