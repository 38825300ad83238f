#pragma once
// The transaction interface of a USB bridge that runs serial-bus transactions and drives GPIO pins:
// one transaction record, and the base that holds the bridge's identity, trace switch and lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vantrel/i2c.hpp>

namespace vantrel {

// One transaction: send `send_bytes` to `address`, then receive `recv_count` bytes.
struct Transaction {
    Transaction(int address_, std::vector<std::uint8_t> send_bytes_, int recv_count_)
        : address(address_), send_bytes(std::move(send_bytes_)), recv_count(recv_count_) {}
    int address;
    std::vector<std::uint8_t> send_bytes;
    int recv_count;
};

// Told of a GPIO change by monitor_gpio (which does nothing yet): GPIO number and new level.
using GpioWatcher = std::function<void(int gpio, int level)>;

// Abstract bridge. Each object has its own re-entrant lock, held by every exchange of the bridge.
class SPI_I2C {
public:
    // `identifier` names the bridge to open (for the FT260, its USB serial number); of the
    // options only `verbose` is read here.
    explicit SPI_I2C(std::optional<std::string> identifier = std::nullopt, const BusOptions& options = {});
    virtual ~SPI_I2C() = default;
    SPI_I2C(const SPI_I2C&) = delete;
    SPI_I2C& operator=(const SPI_I2C&) = delete;

    // Runs one transaction; returns the bytes received (empty when recv_count is 0). A positive
    // `timeout` in seconds bounds the wait for the slave.
    virtual std::vector<std::uint8_t> execute_transaction(const Transaction& transaction, double timeout = -1) = 0;
    virtual int get_gpio_count() = 0;
    virtual void set_gpios(const std::map<int, int>& levels) = 0;
    virtual std::map<int, int> get_gpios() = 0;
    virtual int get_gpio(int gpio) = 0;
    virtual void set_gpio(int gpio, int level) = 0;
    virtual void configure_gpios(const std::map<int, int>& directions) = 0;

    // Runs the transactions in order under the lock, without time-out, and returns their results.
    // An error ends the list and reaches the caller; the results so far are dropped.
    std::vector<std::vector<std::uint8_t>> execute_multiple_transactions(const std::vector<Transaction>& transactions);
    // Accepted and ignored: no bridge reports GPIO changes.
    void monitor_gpio(int gpio, GpioWatcher watcher);
    // Holds the bridge's lock across several operations; pair each claim with a release on the same thread.
    void claim_device();
    void release_device();

    const std::optional<std::string>& identifier() const { return identifier_; }
    int verbose() const { return verbose_; }
    void set_verbose(int verbose) { verbose_ = verbose; }

protected:
    std::recursive_mutex& lock() { return lock_; }

private:
    std::optional<std::string> identifier_;
    int verbose_ = 0;
    std::recursive_mutex lock_;
};

}  // namespace vantrel
