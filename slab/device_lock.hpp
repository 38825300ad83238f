#pragma once
// Holding a bridge against other processes. One source per platform: device_lock_posix.cpp (an advisory
// lock on the device file), device_lock_windows.cpp (none: the system's HID driver decides).

#include <string>

namespace slab {

// Whether another process holds the device at this path.
bool locked_elsewhere(const std::string& path);
// Takes the lock for this process: a token for unlock(), or -1 when there is nothing to lock. Sets
// `held` when another process has it.
int lock(const std::string& path, bool& held);
void unlock(int token);

}  // namespace slab
