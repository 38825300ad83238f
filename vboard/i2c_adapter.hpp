#pragma once
// The virtual board behind a stand-in for the kernel's I2C adapters (/dev/i2c-N): the scenario's
// "i2c" list names each adapter, its driver's name and the board it reaches, and VirtualI2c answers
// the i2c-dev ioctls as that driver would (its message limits, its errno for a missing
// acknowledge). The preloadable library vboard/i2cdev_preload serves it to unchanged programs.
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
};

// Reads the "i2c" list and its events from a parsed scenario; ValueErrors name the source and place.
I2cScenario parse_i2c_scenario(const UsbScenario& scenario);

class VirtualI2c {
public:
    VirtualI2c(const UsbScenario& usb, const I2cScenario& i2c, std::shared_ptr<Clock> clock = nullptr);

    const std::vector<I2cAdapterConfig>& adapters() const { return adapters_; }
    // True while the adapter exists (not unplugged).
    bool present(int adapter);
    // One I2C_RDWR on the adapter: the number of messages, or minus the errno its driver gives.
    // `timeout_ms` is the adapter time-out the caller set (I2C_TIMEOUT).
    int transfer(int adapter, i2c_msg* messages, unsigned count, long timeout_ms);
    // Writes <root>/bus/i2c/devices/i2c-N/name and <root>/class/i2c-dev/i2c-N/name per adapter, and
    // for a CP2112 adapter its GPIO chip as <root>/bus/i2c/devices/i2c-N/device/gpiochipN.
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
