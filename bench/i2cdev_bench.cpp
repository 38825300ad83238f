// Transfers per operation over the kernel's I2C interface: BusI2cDev on the virtual board's I2C
// adapters in process, counting the I2C_RDWR ioctls (each one kernel transfer, one repeated-start
// transaction on the wire) and their messages, per block read and per PSE::snapshot of a PX8814.
// Beside it, what the same registers cost through a bus that reads register by register
// (Bus::ReadBlock's fallback): one transfer per register.

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <vantrel/i2c_drivers/i2cdev.hpp>
#include <vantrel/px8814.hpp>
#include <vboard/clock.hpp>
#include <vboard/i2c_adapter.hpp>

namespace {

using vantrel::BusI2cDev;
using vantrel::I2cAdapterKind;

const char* kScenario = R"({
  "chips": [{"model": "PX8814", "address": 32}],
  "i2c": [{"adapter": 1, "name": "CP2112 SMBus Bridge on hidraw0"},
          {"adapter": 2, "name": "FT260 usb-i2c bridge"},
          {"adapter": 3, "name": "host bus"}]
})";

// The kernel side in process: every I2C_RDWR goes to the virtual adapter and is counted.
class CountingIo : public vantrel::I2cDevIo {
public:
    CountingIo(std::shared_ptr<vantrel::vboard::VirtualI2c> i2c, int adapter) : i2c_(std::move(i2c)), adapter_(adapter) {}
    int open(const char*, int) override { return 3; }
    int close(int) override { return 0; }
    // The scenario's kernel (6.1), not the machine's: the FT260's limits depend on it.
    std::string kernel_release() override { return i2c_->kernel_release(); }
    int ioctl(int, unsigned long request, void* argument) override {
        if (request == I2C_FUNCS) {
            *static_cast<unsigned long*>(argument) = I2C_FUNC_I2C;
            return 0;
        }
        if (request != I2C_RDWR) return 0;
        auto* data = static_cast<i2c_rdwr_ioctl_data*>(argument);
        ++transfers;
        messages += data->nmsgs;
        const int result = i2c_->transfer(adapter_, data->msgs, data->nmsgs, 1000);
        if (result < 0) {
            errno = -result;
            return -1;
        }
        return result;
    }
    long transfers = 0;
    long messages = 0;

private:
    std::shared_ptr<vantrel::vboard::VirtualI2c> i2c_;
    int adapter_;
};

std::shared_ptr<vantrel::vboard::VirtualI2c> virtual_adapters() {
    const auto usb = vantrel::vboard::parse_usb_scenario(kScenario, "bench");
    return std::make_shared<vantrel::vboard::VirtualI2c>(usb, vantrel::vboard::parse_i2c_scenario(usb),
                                                         std::make_shared<vantrel::vboard::ManualClock>());
}

// Arguments: adapter (1 CP2112, 2 FT260, 3 host), registers read from 0, block_read_max (0: none).
void BM_ReadBlock(benchmark::State& state) {
    const int adapter = static_cast<int>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    const I2cAdapterKind kind = adapter == 1 ? I2cAdapterKind::cp2112
                                : adapter == 2 ? I2cAdapterKind::ft260
                                               : I2cAdapterKind::host;
    auto io = std::make_shared<CountingIo>(virtual_adapters(), adapter);
    vantrel::BusOptions options;
    if (state.range(2) > 0) options.set("block_read_max", state.range(2));
    BusI2cDev bus("/dev/i2c-" + std::to_string(adapter), kind, "bench", options, io);
    std::vector<std::uint8_t> out(count);
    for (auto _ : state) {
        if (count == 1) {
            benchmark::DoNotOptimize(bus.Read(0x20, 0x41));
        } else {
            bus.ReadBlock(0x20, 0, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    const auto ops = static_cast<double>(state.iterations());
    state.counters["transfers"] = static_cast<double>(io->transfers) / ops;
    state.counters["messages"] = static_cast<double>(io->messages) / ops;
    state.counters["per_register_fallback"] = static_cast<double>(count);
    state.SetLabel(vantrel::i2c_adapter_kind_name(kind));
}

BENCHMARK(BM_ReadBlock)
    ->ArgNames({"adapter", "registers", "cap"})
    ->Args({1, 1, 0})
    ->Args({1, 16, 0})
    ->Args({1, 80, 0})
    ->Args({1, 256, 0})
    ->Args({1, 80, 16})
    ->Args({2, 80, 0})
    ->Args({2, 256, 0})
    ->Args({3, 80, 0})
    ->Args({3, 256, 0});

// A PX8814 snapshot (both quads) over the adapter; argument: adapter (1 CP2112, 2 FT260, 3 host).
void BM_Snapshot(benchmark::State& state) {
    const int adapter = static_cast<int>(state.range(0));
    const I2cAdapterKind kind = adapter == 1 ? I2cAdapterKind::cp2112
                                : adapter == 2 ? I2cAdapterKind::ft260
                                               : I2cAdapterKind::host;
    auto io = std::make_shared<CountingIo>(virtual_adapters(), adapter);
    vantrel::PX8814 pse(0x20, std::make_unique<BusI2cDev>("/dev/i2c-" + std::to_string(adapter), kind, "bench",
                                                          vantrel::BusOptions{}, io));
    vantrel::ChipSnapshot record = pse.snapshot();  // the record exists before the measured loop
    const long transfers = io->transfers;
    const long messages = io->messages;
    for (auto _ : state) pse.snapshot(record);
    long registers = 0;
    for (const auto& block : pse.snapshot_blocks()) registers += block.count;
    const auto ops = static_cast<double>(state.iterations());
    state.counters["transfers"] = static_cast<double>(io->transfers - transfers) / ops;
    state.counters["messages"] = static_cast<double>(io->messages - messages) / ops;
    state.counters["registers_per_quad"] = static_cast<double>(registers);
    state.SetLabel(vantrel::i2c_adapter_kind_name(kind));
}

BENCHMARK(BM_Snapshot)->ArgNames({"adapter"})->Arg(1)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
