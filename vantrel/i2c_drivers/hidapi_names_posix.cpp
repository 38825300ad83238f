// Debian's hidapi: the hidraw back end first (the kernel's HID driver stays bound), then libusb's.

#include <vantrel/i2c_drivers/hidapi_names.hpp>

namespace vantrel::hid {

std::vector<std::string> system_hidapi_candidates() { return {"libhidapi-hidraw.so.0", "libhidapi-libusb.so.0"}; }

}  // namespace vantrel::hid
