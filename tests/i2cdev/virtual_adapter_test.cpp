// The virtual board's I2C adapters: the scenario's "i2c" part and its faults, and each adapter
// answering I2C_RDWR as its kernel driver would (what one transfer may hold, the NAK's errno).

#include <linux/i2c.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <tuple>
#include <vector>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>
#include <vboard/clock.hpp>
#include <vboard/i2c_adapter.hpp>

namespace vantrel::vboard {
namespace {

using ::testing::HasSubstr;

std::string with_i2c(const std::string& i2c, const std::string& events = "[]") {
    return R"({"chips": [{"model": "PX8814", "address": 32}], "boards": {"b": {"chips": [{"model": "PX8812", "address": 36}]}},
              "i2c": )" + i2c + R"(, "events": )" + events + "}";
}

I2cScenario parse(const std::string& text) { return parse_i2c_scenario(parse_usb_scenario(text, "s.json")); }

TEST(I2cScenarioFile, FaultsNameThePlace) {
    const std::pair<std::string, std::string> cases[] = {
        {with_i2c(R"([{"adapter": 3, "nmae": "x"}])"), "s.json: i2c[0]: unknown key \"nmae\""},
        {with_i2c(R"([{"name": "x"}])"), "s.json: i2c[0]: \"adapter\" is missing"},
        {with_i2c(R"([{"adapter": 3}, {"adapter": 3}])"), "s.json: i2c[1].adapter: 3 is used twice"},
        {with_i2c(R"([{"adapter": 3, "board": "nope"}])"), "s.json: i2c[0].board: no board \"nope\" under \"boards\""},
        {with_i2c(R"([{"adapter": 3}])", R"([{"at": 1, "unplug_adapter": 4}])"), "s.json: events[0].unplug_adapter: no adapter 4 in \"i2c\""},
        {with_i2c(R"([{"adapter": 3}])", R"([{"at": 1, "adapter_fault": {"adapter": 3, "fault": "slow"}}])"),
         "s.json: events[0].adapter_fault.fault: expected \"timeout\", found \"slow\""},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse(text);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(message));
        }
    }
    const I2cScenario ok = parse(with_i2c(R"([{"adapter": 3, "name": "FT260 usb-i2c bridge on hidraw2", "board": "b"}])"));
    ASSERT_EQ(ok.adapters.size(), 1u);
    EXPECT_EQ(ok.adapters[0].kind, I2cDriverKind::ft260);
    EXPECT_EQ(ok.adapters[0].board, "b");
}

class VirtualAdapters : public ::testing::Test {
protected:
    VirtualAdapters() {
        const auto usb = parse_usb_scenario(with_i2c(R"([{"adapter": 1, "name": "CP2112 SMBus Bridge on hidraw0"},
                                                         {"adapter": 2, "name": "FT260 usb-i2c bridge"},
                                                         {"adapter": 3, "name": "host"}])",
                                                     R"([{"at": 1.0, "unplug_adapter": 2}])"),
                                            "s.json");
        i2c = std::make_unique<VirtualI2c>(usb, parse_i2c_scenario(usb), clock);
    }
    int read(int adapter, int slave, std::uint8_t reg, std::uint8_t* out, __u16 length, __u16 write_length = 1) {
        std::uint8_t w[32] = {reg};  // room for the longest write a case sends
        i2c_msg m[2] = {{static_cast<__u16>(slave), 0, write_length, w}, {static_cast<__u16>(slave), I2C_M_RD, length, out}};
        return i2c->transfer(adapter, m, 2, 100);
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<VirtualI2c> i2c;
};

TEST_F(VirtualAdapters, EachDriversLimitsAndNakErrno) {
    std::uint8_t out[600] = {};
    EXPECT_EQ(read(1, 0x20, 0x41, out, 1), 2);
    EXPECT_EQ(out[0], 0x25);
    EXPECT_EQ(read(1, 0x20, 0x00, out, 512), 2);
    EXPECT_EQ(read(1, 0x20, 0x00, out, 513), -EINVAL);  // a CP2112 read request is 1-512 bytes
    EXPECT_EQ(read(2, 0x20, 0x00, out, 180), 2);
    EXPECT_EQ(read(2, 0x20, 0x00, out, 181), -EINVAL);  // hid-ft260 before 6.2: at most 180
    EXPECT_EQ(read(2, 0x20, 0x00, out, 1, 3), -EOPNOTSUPP);  // hid-ft260's quirk: 2 bytes before the repeated start
    EXPECT_EQ(read(1, 0x20, 0x00, out, 1, 17), -EINVAL);  // hid-cp2112: a target address of 16
    EXPECT_EQ(read(3, 0x20, 0x00, out, 1, 17), 2);
    // Nobody at 0x50: each driver's code for a missing acknowledge.
    EXPECT_EQ(read(1, 0x50, 0, out, 1), -ETIMEDOUT);
    EXPECT_EQ(read(2, 0x50, 0, out, 1), -EIO);
    EXPECT_EQ(read(3, 0x50, 0, out, 1), -ENXIO);

    std::uint8_t bytes[3] = {0x41, 0, 0};
    i2c_msg three[3] = {{0x20, 0, 1, bytes}, {0x20, I2C_M_RD, 1, out}, {0x20, I2C_M_RD, 1, out}};
    EXPECT_EQ(i2c->transfer(1, three, 3, 100), -EOPNOTSUPP);
    EXPECT_EQ(i2c->transfer(3, three, 3, 100), 3);
}

TEST_F(VirtualAdapters, AnUnpluggedAdapterIsGone) {
    std::uint8_t out[1] = {};
    EXPECT_TRUE(i2c->present(2));
    clock->advance(1.5);
    EXPECT_FALSE(i2c->present(2));
    EXPECT_EQ(read(2, 0x20, 0x41, out, 1), -ENODEV);
    EXPECT_EQ(read(1, 0x20, 0x41, out, 1), 2);
}

TEST_F(VirtualAdapters, TheCp2112GpioChipDrivesTheBoardsLines) {
    EXPECT_TRUE(i2c->has_gpio(1));
    EXPECT_FALSE(i2c->has_gpio(2));
    EXPECT_FALSE(i2c->has_gpio(3));
    // A write the chip keeps until its reset: PORT_MODE of quad 0.
    std::uint8_t write[2] = {0x12, 0x55};
    i2c_msg m[1] = {{0x20, 0, 2, write}};
    ASSERT_EQ(i2c->transfer(1, m, 1, 100), 1);
    std::uint8_t out[1] = {};
    ASSERT_EQ(read(1, 0x20, 0x12, out, 1), 2);
    EXPECT_EQ(out[0], 0x55);
    i2c->gpio_set(1, 3, 0);
    i2c->gpio_set(1, 3, 1);
    ASSERT_EQ(read(1, 0x20, 0x12, out, 1), 2);
    EXPECT_EQ(out[0], 0x00) << "RSTb pulsed through GPIO3 restarts the chip";
    EXPECT_EQ(i2c->gpio_get(1, 4), 0) << "INTb: the chip's power-up events assert it";
}

// The drivers as the stand-in answers them, per kernel (Debian 12's 6.1 and 6.12): what one
// I2C_RDWR may hold and the errno for what it may not, from i2c-dev, the core's quirk check and
// hid-cp2112 / hid-ft260.
struct LimitCase {
    const char* adapter;  // the adapter's scenario entry without its number
    std::vector<std::pair<int, int>> messages;  // (flags, length) to slave 0x20
    int result;           // messages done, or minus the errno
};

std::string one_adapter(const std::string& entry) {
    return with_i2c("[{\"adapter\": 1, " + entry + "}]");
}

class DriverLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DriverLimits, AsTheKernelsDriverAnswers) {
    const LimitCase& c = GetParam();
    const auto usb = parse_usb_scenario(one_adapter(c.adapter), "s.json");
    VirtualI2c i2c(usb, parse_i2c_scenario(usb), std::make_shared<ManualClock>());
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<i2c_msg> messages;
    for (const auto& [flags, length] : c.messages) buffers.emplace_back(static_cast<std::size_t>(std::max(length, 1)), 0x41);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
        messages.push_back({0x20, static_cast<__u16>(c.messages[i].first), static_cast<__u16>(c.messages[i].second),
                            buffers[i].data()});
    }
    EXPECT_EQ(i2c.transfer(1, messages.data(), static_cast<unsigned>(messages.size()), 100), c.result);
}

constexpr int W = 0;
constexpr int R = I2C_M_RD;
const char* kCp2112 = R"("name": "CP2112 SMBus Bridge on hidraw0")";
const char* kCp2112v1 = R"("name": "CP2112 SMBus Bridge on hidraw0", "hw_version": 1)";
const char* kCp2112v1New = R"("name": "CP2112 SMBus Bridge on hidraw0", "hw_version": 1, "kernel": "6.12")";
const char* kFt260Old = R"("name": "FT260 usb-i2c bridge on hidraw1", "kernel": "6.1")";
const char* kFt260New = R"("name": "FT260 usb-i2c bridge", "kernel": "6.12")";
const char* kHost = R"("name": "i2c-gpio bus")";

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverLimits,
    ::testing::Values(
        // i2c-dev: no messages, over 42, or one over 8192 bytes.
        LimitCase{kHost, {}, -EINVAL}, LimitCase{kHost, std::vector<std::pair<int, int>>(43, {R, 1}), -EINVAL},
        LimitCase{kHost, {{W, 8193}}, -EINVAL}, LimitCase{kHost, {{W, 1}, {R, 8192}}, 2},
        // hid-cp2112: 1-512 read, 61 write, a pair of 16 then 1-512; three messages never.
        LimitCase{kCp2112, {{R, 512}}, 1}, LimitCase{kCp2112, {{R, 513}}, -EINVAL}, LimitCase{kCp2112, {{R, 0}}, -EINVAL},
        LimitCase{kCp2112, {{W, 61}}, 1}, LimitCase{kCp2112, {{W, 62}}, -EINVAL},
        LimitCase{kCp2112, {{W, 16}, {R, 512}}, 2}, LimitCase{kCp2112, {{W, 17}, {R, 1}}, -EINVAL},
        LimitCase{kCp2112, {{W, 1}, {W, 1}}, -EOPNOTSUPP}, LimitCase{kCp2112, {{W, 1}, {R, 1}, {R, 1}}, -EOPNOTSUPP},
        // hardware version 1: no repeated start, on either kernel.
        LimitCase{kCp2112v1, {{W, 1}, {R, 1}}, -EOPNOTSUPP}, LimitCase{kCp2112v1New, {{W, 1}, {R, 1}}, -EOPNOTSUPP},
        LimitCase{kCp2112v1, {{R, 512}}, 1},
        // hid-ft260: 2 bytes before a repeated start (the core's quirk check); before 6.2 a read of 180.
        LimitCase{kFt260Old, {{W, 2}, {R, 180}}, 2}, LimitCase{kFt260Old, {{W, 3}, {R, 1}}, -EOPNOTSUPP},
        LimitCase{kFt260Old, {{R, 181}}, -EINVAL}, LimitCase{kFt260Old, {{W, 1}, {R, 181}}, -EINVAL},
        LimitCase{kFt260Old, {{W, 200}}, 1}, LimitCase{kFt260New, {{R, 8192}}, 1},
        // from 6.2 a write of three reports fails: the driver waits for the bus the bridge holds.
        LimitCase{kFt260New, {{W, 120}}, 1}, LimitCase{kFt260New, {{W, 121}}, -EIO},
        LimitCase{kFt260New, {{W, 1}, {R, 600}}, 2}, LimitCase{kFt260New, {{W, 3}, {R, 1}}, -EOPNOTSUPP},
        LimitCase{kFt260New, {{W, 1}, {R, 1}, {R, 1}}, -EOPNOTSUPP}));

TEST(DriverFunctions, I2cFuncsAndUnameArePerKernel) {
    const std::tuple<const char*, unsigned long, const char*> cases[] = {
        {kCp2112, 0x0ffe8001UL, "6.1.0-vboard-amd64"},
        {R"("name": "CP2112 SMBus Bridge on hidraw0", "kernel": "6.12")", 0x0ffe8001UL, "6.12.0-vboard-amd64"},
        {kFt260Old, 0x0f7f0001UL, "6.1.0-vboard-amd64"},
        {kFt260New, 0x0f7e0001UL, "6.12.0-vboard-amd64"}};
    for (const auto& [entry, functions, release] : cases) {
        const auto usb = parse_usb_scenario(one_adapter(entry), "s.json");
        VirtualI2c i2c(usb, parse_i2c_scenario(usb), std::make_shared<ManualClock>());
        EXPECT_EQ(i2c.functions(1), functions) << entry;
        EXPECT_EQ(i2c.kernel_release(), release);
    }
    const std::pair<std::string, std::string> faults[] = {
        {with_i2c(R"([{"adapter": 1, "kernel": "6.6"}])"), "i2c[0].kernel: expected \"6.1\" or \"6.12\", found \"6.6\""},
        {with_i2c(R"([{"adapter": 1, "kernel": "6.12"}, {"adapter": 2, "kernel": "6.1"}])"),
         "i2c[1].kernel: \"6.1\", but i2c[0] names \"6.12\": one kernel for all adapters"},
        {with_i2c(R"([{"adapter": 1, "name": "FT260 usb-i2c bridge", "hw_version": 1}])"),
         "i2c[0].hw_version: only a CP2112 adapter has one"},
        {with_i2c(R"([{"adapter": 1, "name": "CP2112 SMBus Bridge", "hw_version": 0}])"), "i2c[0].hw_version: expected 1 to 255"}};
    // The kernel one adapter names is every adapter's.
    const I2cScenario both = parse(with_i2c(R"([{"adapter": 1}, {"adapter": 2, "kernel": "6.12"}])"));
    EXPECT_EQ(both.adapters[0].kernel, "6.12");
    EXPECT_EQ(both.kernel, "6.12");
    for (const auto& [text, message] : faults) {
        try {
            parse(text);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(message));
        }
    }
}

// BusI2cDev in process on the stand-in: its ioctls go to VirtualI2c as the preloaded library hands
// them on, and uname is the scenario's kernel.
class StandInIo : public vantrel::I2cDevIo {
public:
    StandInIo(std::shared_ptr<VirtualI2c> i2c, int adapter) : i2c_(std::move(i2c)), adapter_(adapter) {}
    int open(const char*, int) override { return 3; }
    int close(int) override { return 0; }
    std::string kernel_release() override { return i2c_->kernel_release(); }
    int ioctl(int, unsigned long request, void* argument) override {
        if (request == I2C_FUNCS) {
            *static_cast<unsigned long*>(argument) = i2c_->functions(adapter_);
            return 0;
        }
        if (request == I2C_TIMEOUT) {
            timeout_ms = static_cast<long>(reinterpret_cast<unsigned long>(argument)) * 10;
            return 0;
        }
        if (request != I2C_RDWR) return 0;
        auto* data = static_cast<i2c_rdwr_ioctl_data*>(argument);
        const int result = i2c_->transfer(adapter_, data->msgs, data->nmsgs, timeout_ms);
        if (result < 0) {
            errno = -result;
            return -1;
        }
        return result;
    }
    long timeout_ms = 1000;

private:
    std::shared_ptr<VirtualI2c> i2c_;
    int adapter_;
};

struct StandIn {
    explicit StandIn(const std::string& entry) {
        const auto usb = parse_usb_scenario(one_adapter(entry), "s.json");
        i2c = std::make_shared<VirtualI2c>(usb, parse_i2c_scenario(usb), std::make_shared<ManualClock>());
        i2c->board()->set_transfer_observer([this](char kind, int, int reg, std::size_t count) {
            if (kind == 'W') writes.emplace_back(reg, count);
        });
    }
    std::unique_ptr<vantrel::BusI2cDev> bus(vantrel::I2cAdapterKind kind, const vantrel::BusOptions& options = {}) {
        return std::make_unique<vantrel::BusI2cDev>("/dev/i2c-1", kind, "stand-in", options,
                                                    std::make_shared<StandInIo>(i2c, 1));
    }
    std::shared_ptr<VirtualI2c> i2c;
    std::vector<std::pair<int, std::size_t>> writes;  // (register, bytes) as the chip received them
};

// A write of over 60 bytes through hid-ft260 before 6.2 reaches the chip as several transactions,
// the later ones starting with a data byte; the toolkit's stream pieces must stay whole.
TEST(StandInKernels, AStreamReachesTheChipWholeOnEitherFt260Driver) {
    std::vector<std::uint8_t> image(300);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0x80 + i / 3);
    for (const char* entry : {kFt260Old, kFt260New}) {
        SCOPED_TRACE(entry);
        StandIn s(entry);
        s.bus(vantrel::I2cAdapterKind::ft260)->WriteStream(0x20, 0x60, image);
        std::size_t total = 0;
        for (const auto& [reg, count] : s.writes) {
            EXPECT_EQ(reg, 0x60) << "a piece reached the chip as two transactions";
            total += count;
        }
        EXPECT_EQ(total, image.size());
    }
    // What the old driver does with one long message: a second transaction whose "register" is the
    // 60th byte, and so on.
    StandIn old(kFt260Old);
    std::vector<std::uint8_t> message{0x60};
    message.insert(message.end(), image.begin(), image.end());
    i2c_msg m{0x20, 0, static_cast<__u16>(message.size()), message.data()};
    ASSERT_EQ(old.i2c->transfer(1, &m, 1, 100), 1);
    ASSERT_EQ(old.writes.size(), 5u);  // the last, one byte, only sets the register
    EXPECT_EQ(old.writes[1], (std::pair<int, std::size_t>{image[59], 59}));
}

// hid-cp2112 refuses the write-then-read pair on a bridge of hardware version 1: register reads go
// as a write then a read, on both kernels.
TEST(StandInKernels, RegisterReadsWorkOnACp2112OfHardwareVersion1) {
    for (const char* entry : {kCp2112v1, kCp2112v1New}) {
        SCOPED_TRACE(entry);
        StandIn s(entry);
        auto bus = s.bus(vantrel::I2cAdapterKind::cp2112);
        EXPECT_EQ(bus->Read(0x20, 0x41).second, 0x25);  // the PX8814's firmware revision
        std::vector<std::uint8_t> block(16);
        bus->ReadBlock(0x20, 0x40, block);
        EXPECT_EQ(block[1], 0x25);
        EXPECT_TRUE(bus->pair_refused());
    }
    StandIn v2(kCp2112);
    auto bus = v2.bus(vantrel::I2cAdapterKind::cp2112);
    EXPECT_EQ(bus->Read(0x20, 0x41).second, 0x25);
    EXPECT_FALSE(bus->pair_refused());
}

// The adapter time-out (I2C_TIMEOUT) bounds a hung transfer on a host controller only; hid-cp2112
// keeps its own bound (10 status requests of up to 50 ms), so the toolkit refuses the option there.
TEST(StandInKernels, OnlyAHostControllerWaitsForTheAdapterTimeOut) {
    const std::string hung = R"(, "events": [{"at": 0.0, "adapter_fault": {"adapter": 1, "fault": "timeout"}}]})";
    auto hung_adapter = [&](const std::string& entry) {
        std::string text = one_adapter(entry);
        text = text.substr(0, text.rfind(", \"events\"")) + hung;
        const auto usb = parse_usb_scenario(text, "s.json");
        return std::make_shared<VirtualI2c>(usb, parse_i2c_scenario(usb), std::make_shared<ManualClock>());
    };
    std::uint8_t byte = 0;
    i2c_msg m{0x20, I2C_M_RD, 1, &byte};
    const auto timed = [&](const std::shared_ptr<VirtualI2c>& i2c, long timeout_ms) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(i2c->transfer(1, &m, 1, timeout_ms), -ETIMEDOUT);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    EXPECT_GE(timed(hung_adapter(kCp2112), 10), 0.5) << "hid-cp2112 does not read I2C_TIMEOUT";
    EXPECT_GE(timed(hung_adapter(kHost), 300), 0.3);

    StandIn s(kCp2112);
    EXPECT_THROW(s.bus(vantrel::I2cAdapterKind::cp2112, vantrel::BusOptions{{"i2c_timeout_ms", 10LL}}), vantrel::TypeError);
}

// The stand-in's sysfs is the kernel's: Debian's 6.1 has the compatibility link i2c-N/device,
// 6.12 not; the CP2112's GPIO chip is found beside the adapter on both.
TEST(StandInKernels, TheGpioChipIsFoundOnEitherKernelsSysfs) {
    for (const char* kernel : {"6.1", "6.12"}) {
        SCOPED_TRACE(kernel);
        const auto root = std::filesystem::path(::testing::TempDir()) / ("standin_sysfs_" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        const auto usb = parse_usb_scenario(
            with_i2c(std::string(R"([{"adapter": 4, "name": "CP2112 SMBus Bridge on hidraw0", "kernel": ")") + kernel +
                     R"("}, {"adapter": 5, "name": "FT260 usb-i2c bridge"}])"),
            "s.json");
        VirtualI2c i2c(usb, parse_i2c_scenario(usb), std::make_shared<ManualClock>());
        i2c.write_sysfs(root.string());
        i2c.write_sysfs(root.string());  // a second process under the same tree
        EXPECT_EQ(std::filesystem::exists(root / "bus/i2c/devices/i2c-4/device"), std::string(kernel) == "6.1");
        EXPECT_EQ(vantrel::i2c_adapter_gpio_chip(4, root.string()), "/dev/gpiochip4");
        EXPECT_EQ(vantrel::i2c_adapter_gpio_chip(5, root.string()), "");
        const auto adapters = vantrel::list_i2c_adapters(root.string());
        ASSERT_EQ(adapters.size(), 2u);
        EXPECT_EQ(adapters[0].kind, vantrel::I2cAdapterKind::cp2112);
        EXPECT_TRUE(adapters[1].has_device);
        std::filesystem::remove_all(root);
    }
}

}  // namespace
}  // namespace vantrel::vboard
