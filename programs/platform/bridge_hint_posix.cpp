#include "platform/bridge_hint.hpp"

namespace vantrel::programs::platform {

std::string no_bridge_hint(const std::string& sysfs_root) {
    return ": looked for CP2112 and FT260 bridges on USB (hidapi) and for I2C adapters of their kernel drivers "
           "(hid-cp2112, hid-ft260) in " +
           sysfs_root +
           "/bus/i2c/devices. If one is plugged in (lsusb shows it): its /dev/hidraw node may be root's only (the "
           "udev rule 70-vantrel.rules gives it to the group plugdev), or its kernel driver holds it without the "
           "i2c-dev module that gives /dev/i2c-N (modprobe i2c-dev), or /dev/i2c-N is not yours (the group i2c)";
}

}  // namespace vantrel::programs::platform
