// The transaction interface's shared services: the list runner and the caller-held lock.

#include <vantrel/i2c_drivers/spi_i2c.hpp>

#include <cstdio>

#include <fmt/core.h>

#include <vantrel/errors.hpp>

namespace vantrel {

SPI_I2C::SPI_I2C(std::optional<std::string> identifier, const BusOptions& options)
    : identifier_(std::move(identifier)), verbose_(static_cast<int>(options.get_int("verbose", 0))) {}

std::vector<std::vector<std::uint8_t>> SPI_I2C::execute_multiple_transactions(
    const std::vector<Transaction>& transactions) {
    if (transactions.empty()) throw ValueError("no transactions in the multiple transaction list");
    fmt::print("#of transactions: {}\n", transactions.size());
    std::fflush(stdout);
    std::vector<std::vector<std::uint8_t>> results;
    results.reserve(transactions.size());
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto& t : transactions) results.push_back(execute_transaction(t, -1));
    return results;
}

void SPI_I2C::monitor_gpio(int /*gpio*/, GpioWatcher /*watcher*/) {}

void SPI_I2C::claim_device() { lock_.lock(); }

void SPI_I2C::release_device() { lock_.unlock(); }

}  // namespace vantrel
