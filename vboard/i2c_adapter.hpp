#pragma once
// The virtual board behind a stand-in for the kernel's I2C adapters (/dev/i2c-N): the scenario's
// "i2c" list names each adapter, its driver's name and the board it reaches, and VirtualI2c answers
// the i2c-dev ioctls as that driver would (its message limits, its errno for a missing
// acknowledge, its I2C_FUNCS, its own time-out), per kernel version where the drivers differ
// (Debian 12's 6.1 and 6.12), and lays out sysfs as that kernel does. The preloadable library
// vboard/i2cdev_preload serves it to unchanged programs.
// The format is in vboard/README.md.

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vboard/usb_scenario.hpp"

namespace vantrel::vboard {

// The kernel driver an adapter stands in for.
enum class I2cDriverKind { cp2112, ft260, host };

struct I2cAdapterConfig {
    int adapter = 0;     // N of /dev/i2c-N
    std::string name;    // as sysfs shows it
    std::string board;   // "" for the scenario's own board
    I2cDriverKind kind = I2cDriverKind::host;  // from the name
    std::string kernel = "6.1";  // the kernel whose drivers it stands for: "6.1" or "6.12"
    int hw_version = 2;          // a CP2112's hardware version (version report byte 2): 1 has no repeated start
    // hid-ft260 before 6.2: writes over 60 bytes go as several transactions, reads over 180 refused.
    bool old_ft260() const { return kind == I2cDriverKind::ft260 && kernel == "6.1"; }
};

// An "unplug_adapter" event (fault "removed") or an "adapter_fault" ("timeout": every transfer
// waits for the adapter's time-out and fails with ETIMEDOUT).
struct I2cAdapterEvent {
    double at = 0.0;
    int adapter = 0;
    std::string fault;
    std::optional<double> duration;
};

struct I2cScenario {
    std::vector<I2cAdapterConfig> adapters;
    std::vector<I2cAdapterEvent> events;
    std::string kernel = "6.1";  // one kernel for the machine: every adapter's
};

// Reads the "i2c" list and its events from a parsed scenario; ValueErrors name the source and place.
I2cScenario parse_i2c_scenario(const UsbScenario& scenario);

class VirtualI2c {
public:
    VirtualI2c(const UsbScenario& usb, const I2cScenario& i2c, std::shared_ptr<Clock> clock = nullptr);

    const std::vector<I2cAdapterConfig>& adapters() const { return adapters_; }
    // The kernel release uname reports for the scenario's kernel ("6.1.0-vboard-amd64").
    const std::string& kernel_release() const { return release_; }
    // The board behind the adapters ("" the scenario's own), for observing what reaches the chips.
    std::shared_ptr<Board> board(const std::string& name = "") const { return usb_.board(name); }
    // I2C_FUNCS of the adapter as its driver answers it (0 for an unknown adapter).
    unsigned long functions(int adapter) const;
    // True while the adapter exists (not unplugged).
    bool present(int adapter);
    // One I2C_RDWR on the adapter: the number of messages, or minus the errno i2c-dev or its driver
    // gives. `timeout_ms` is the adapter time-out the caller set (I2C_TIMEOUT): a host controller
    // waits that long on a hung bus; hid-cp2112 and hid-ft260 never read it and wait their own.
    int transfer(int adapter, i2c_msg* messages, unsigned count, long timeout_ms);
    // Lays the adapters out as the kernel does: each adapter's directory (with its name) under its
    // parent device in <root>/devices (a bridge's HID device, a platform device for a host bus),
    // <root>/bus/i2c/devices/i2c-N a link to it, <root>/class/i2c-dev/i2c-N/name; a CP2112's GPIO
    // chip gpiochipN beside the adapter; on 6.1 the compatibility link i2c-N/device to the parent.
    void write_sysfs(const std::string& root) const;

    // The GPIO chip of a CP2112 adapter (hid-cp2112 registers one; numbered as the adapter here):
    // GPIO2 drives OSS, GPIO3 RSTb (a rising edge ends a reset pulse as long as the line was low),
    // GPIO4 reads INTb. Other lines keep the level set.
    bool has_gpio(int adapter) const;
    int gpio_get(int adapter, int line);
    void gpio_set(int adapter, int line, int level);

private:
    struct State {
        bool removed = false;
        bool timeout = false;
        std::map<int, int> pointer;  // register pointer per slave address
        std::map<int, int> levels;   // GPIO line levels driven by the host
        double rstb_low_since = 0.0;
    };
    const I2cAdapterConfig* config(int adapter) const;
    void update();

    VirtualUsb usb_;
    std::vector<I2cAdapterConfig> adapters_;
    std::string release_;
    struct Step {
        double at;
        int adapter;
        std::string fault;
        bool on;
    };
    std::vector<Step> steps_;  // start and end of each fault, by time, not yet applied
    std::map<int, State> state_;
    std::mutex mutex_;
};

}  // namespace vantrel::vboard
