// BusI2cDev against the kernel's structures: the I2C_RDWR payloads it hands the kernel (message
// flags, lengths, the write-then-read pair), how it splits by the adapter's limits, the errno it
// gets back mapped to error kinds, and the adapter search over a sysfs tree made here.

#include <fcntl.h>
#include <glob.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/bootloader.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>

namespace vantrel {
namespace {

using ::testing::HasSubstr;

struct Message {
    int addr;
    int flags;
    int len;
    std::vector<std::uint8_t> written;  // the bytes of a write message
};

// A kernel adapter in process: records every ioctl and answers reads from one register file.
class FakeIo : public I2cDevIo {
public:
    static std::string fmt_line(const char* what, int offset, int flags, int level) {
        return std::string(what) + " " + std::to_string(offset) + " " + std::to_string(flags) + " " + std::to_string(level);
    }
    int open(const char* path, int) override {
        opened.push_back(path);
        if (std::string(path).rfind("/dev/gpiochip", 0) == 0) return 41;
        if (open_errno != 0) {
            errno = open_errno;
            return -1;
        }
        return 42;
    }
    int ioctl(int, unsigned long request, void* argument) override {
        if (request == I2C_FUNCS) {
            *static_cast<unsigned long*>(argument) = functions;
            return 0;
        }
        if (request == I2C_TIMEOUT) {
            timeout_ticks = reinterpret_cast<unsigned long>(argument);
            timeout_set = true;
            return 0;
        }
        if (request == I2C_RETRIES) return 0;
        // The v2 line interface only: a v1 request falls through to ENOTTY, as on a kernel without it.
        if (request == GPIO_V2_GET_LINE_IOCTL) {
            auto* req = static_cast<gpio_v2_line_request*>(argument);
            int level = 0;
            for (__u32 a = 0; a < req->config.num_attrs; ++a)
                if (req->config.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (req->config.attrs[a].mask & 1) != 0)
                    level = static_cast<int>(req->config.attrs[a].attr.values & 1);
            const auto flags = req->config.flags;
            const char* direction = (flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0  ? "out"
                                    : (flags & GPIO_V2_LINE_FLAG_INPUT) != 0 ? "in"
                                                                              : "as-is";
            if (req->num_lines != 1) direction = "lines?";
            gpio.push_back(std::string("request ") + std::to_string(req->offsets[0]) + " " + direction + " " +
                           std::to_string(level) + " " + req->consumer);
            req->fd = 43;
            return 0;
        }
        if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
            const auto* data = static_cast<gpio_v2_line_values*>(argument);
            gpio.push_back(fmt_line("set", -1, static_cast<int>(data->mask), static_cast<int>(data->bits & 1)));
            return 0;
        }
        if (request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
            auto* data = static_cast<gpio_v2_line_values*>(argument);
            data->bits = (data->mask & 1) != 0 ? static_cast<__u64>(line_level) : 0;
            gpio.push_back(fmt_line("get", -1, static_cast<int>(data->mask), line_level));
            return 0;
        }
        if (request != I2C_RDWR) {
            errno = ENOTTY;
            return -1;
        }
        if (transfer_errno != 0) {
            errno = transfer_errno;
            return -1;
        }
        const auto* data = static_cast<i2c_rdwr_ioctl_data*>(argument);
        if (refuse_pairs && data->nmsgs == 2) {
            ++refused;
            errno = EOPNOTSUPP;
            return -1;
        }
        std::vector<Message> transfer;
        for (__u32 i = 0; i < data->nmsgs; ++i) {
            const i2c_msg& m = data->msgs[i];
            Message rec{m.addr, m.flags, m.len, {}};
            if ((m.flags & I2C_M_RD) == 0) {
                rec.written.assign(m.buf, m.buf + m.len);
                if (m.len > 0) pointer = m.buf[0];
            } else {
                for (int k = 0; k < m.len; ++k) m.buf[k] = registers[(pointer + k) & 0xFF];
            }
            transfer.push_back(std::move(rec));
        }
        transfers.push_back(std::move(transfer));
        return static_cast<int>(data->nmsgs);
    }
    int close(int fd) override {
        closed.push_back(fd);
        return 0;
    }
    std::string kernel_release() override { return release; }

    int open_errno = 0;
    int transfer_errno = 0;
    unsigned long functions = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
    unsigned long timeout_ticks = 0;
    bool timeout_set = false;
    std::string release = "6.1.0-27-amd64";  // Debian 12's kernel, not the test machine's
    bool refuse_pairs = false;  // as hid-cp2112 on a bridge of hardware version 1
    int refused = 0;
    int pointer = 0;
    std::array<std::uint8_t, 256> registers{};
    std::vector<std::string> opened;
    std::vector<int> closed;
    std::vector<std::vector<Message>> transfers;
    std::vector<std::string> gpio;  // line requests and values, in order
    int line_level = 1;
};

struct Fixture {
    explicit Fixture(I2cAdapterKind kind = I2cAdapterKind::host, BusOptions options = {},
                     const std::string& release = "6.1.0-27-amd64") {
        io->release = release;
        for (int r = 0; r < 256; ++r) io->registers[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(r ^ 0x5A);
        bus = std::make_unique<BusI2cDev>("/dev/i2c-7", kind, "test adapter", options, io);
    }
    std::shared_ptr<FakeIo> io = std::make_shared<FakeIo>();
    std::unique_ptr<BusI2cDev> bus;
};

// The bootloader over a kernel-held FT260: no reset line, so its chip search reads the chips as
// they run (entering the bootloader is a register write), and a packet size the driver would not
// carry as one transaction is refused before the chips are touched, not once they are erased.
TEST(BusI2cDevBootloader, KernelHeldFt260FlashesWithoutAResetLineAndRefusesSplitPacketsFirst) {
    struct Case {
        const char* release;
        int packet_size;
        const char* refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"6.1.0-58-amd64", 128, "Packet size 128 greater than maximum 59"},
        {"6.1.0-58-amd64", 59, ""},
        {"6.12.121+deb12-amd64", 128, "Packet size 128 greater than maximum 119"},
        {"6.12.121+deb12-amd64", 119, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.release) + " packet " + std::to_string(c.packet_size));
        Fixture f(I2cAdapterKind::ft260, {}, c.release);
        ASSERT_FALSE(f.bus->has_reset_line());
        if (*c.refusal != '\0') {
            try {
                Bootloader::check_packet_size(*f.bus, c.packet_size);
                ADD_FAILURE() << "a packet the driver would split was accepted";
            } catch (const ValueError& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.refusal));
            }
            EXPECT_TRUE(f.io->transfers.empty());
            continue;
        }
        Bootloader::check_packet_size(*f.bus, c.packet_size);
        Bootloader bootloader(f.bus.get(), std::nullopt, 400000, [](double) {});
        EXPECT_TRUE(f.io->gpio.empty());
        // Every candidate answers the fake adapter's reads.
        EXPECT_EQ(bootloader.valid_i2c_addresses().size(), bootloader.possible_bootloader_addresses.size());
    }
}

TEST(BusI2cDevPayload, RegisterReadIsOneWriteThenReadTransfer) {
    Fixture f;
    EXPECT_EQ(f.bus->Read(0x20, 0x41), (std::pair<int, int>{0, 0x41 ^ 0x5A}));
    ASSERT_EQ(f.io->transfers.size(), 1u);
    const auto& t = f.io->transfers[0];
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].addr, 0x20);
    EXPECT_EQ(t[0].flags, 0);
    EXPECT_EQ(t[0].written, std::vector<std::uint8_t>{0x41});
    EXPECT_EQ(t[1].addr, 0x20);
    EXPECT_EQ(t[1].flags, I2C_M_RD);  // a repeated start: no I2C_M_NOSTART, no STOP between
    EXPECT_EQ(t[1].len, 1);

    EXPECT_EQ(f.bus->Read16(0x21, 0x30).second, (0x30 ^ 0x5A) + 256 * (0x31 ^ 0x5A));
    ASSERT_EQ(f.io->transfers.size(), 2u);
    EXPECT_EQ(f.io->transfers[1][1].len, 2);
}

TEST(BusI2cDevPayload, WritesAreOneMessageWithTheRegisterFirst) {
    Fixture f;
    f.bus->Write(0x20, 0x12, 0xAB);
    ASSERT_EQ(f.io->transfers.size(), 1u);
    ASSERT_EQ(f.io->transfers[0].size(), 1u);
    EXPECT_EQ(f.io->transfers[0][0].flags, 0);
    EXPECT_EQ(f.io->transfers[0][0].written, (std::vector<std::uint8_t>{0x12, 0xAB}));
}

TEST(BusI2cDevPayload, OpenChecksFunctionsAndBoundsTheTransferTime) {
    Fixture f(I2cAdapterKind::host, BusOptions{{"i2c_timeout_ms", 250LL}});
    EXPECT_EQ(f.io->opened, std::vector<std::string>{"/dev/i2c-7"});
    EXPECT_EQ(f.io->timeout_ticks, 25u);  // units of 10 ms

    auto smbus_only = std::make_shared<FakeIo>();
    smbus_only->functions = I2C_FUNC_SMBUS_BYTE_DATA;
    try {
        BusI2cDev bus("/dev/i2c-7", I2cAdapterKind::host, "SMBus only", {}, smbus_only);
        FAIL() << "an SMBus-only adapter was accepted";
    } catch (const ConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("does not do plain I2C transfers"));
    }
    EXPECT_EQ(smbus_only->closed, std::vector<int>{42});
}

struct BlockCase {
    I2cAdapterKind kind;
    long long cap;       // block_read_max, 0 for none
    int registers;       // read from 0
    std::vector<int> pieces;
    const char* release = "6.1.0-27-amd64";
};

class BusI2cDevBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BusI2cDevBlocks, SplitByAdapterLimitAndCap) {
    const BlockCase& c = GetParam();
    BusOptions options;
    if (c.cap != 0) options.set("block_read_max", c.cap);
    Fixture f(c.kind, options, c.release);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.registers));
    f.bus->ReadBlock(0x20, 0, out);
    ASSERT_EQ(f.io->transfers.size(), c.pieces.size());
    int start = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        const auto& t = f.io->transfers[i];
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].written, std::vector<std::uint8_t>{static_cast<std::uint8_t>(start)});
        EXPECT_EQ(t[1].len, c.pieces[i]);
        start += c.pieces[i];
    }
    for (int r = 0; r < c.registers; ++r) EXPECT_EQ(out[static_cast<std::size_t>(r)], r ^ 0x5A) << "register " << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusI2cDevBlocks,
    ::testing::Values(BlockCase{I2cAdapterKind::host, 0, 256, {256}}, BlockCase{I2cAdapterKind::cp2112, 0, 256, {256}},
                      // hid-ft260 refuses a read over 180 bytes before Linux 6.2; an unknown
                      // kernel gets the same limit, which holds everywhere.
                      BlockCase{I2cAdapterKind::ft260, 0, 200, {180, 20}},
                      BlockCase{I2cAdapterKind::ft260, 0, 200, {180, 20}, "unknown"},
                      BlockCase{I2cAdapterKind::ft260, 0, 200, {200}, "6.12.12+bpo-amd64"},
                      BlockCase{I2cAdapterKind::ft260, 500, 200, {180, 20}},
                      BlockCase{I2cAdapterKind::cp2112, 60, 130, {60, 60, 10}},
                      BlockCase{I2cAdapterKind::ft260, 32, 64, {32, 32}}));

TEST(BusI2cDevPayload, StreamWritesSplitByTheAdapterWriteLimit) {
    std::vector<std::uint8_t> data(150);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);

    Fixture cp(I2cAdapterKind::cp2112);
    cp.bus->WriteStream(0x20, 0x60, data);
    // A CP2112 write report carries 61 bytes: the register and 60 of data.
    std::vector<int> lengths;
    for (const auto& t : cp.io->transfers) {
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].written.front(), 0x60);
        lengths.push_back(t[0].len);
    }
    EXPECT_EQ(lengths, (std::vector<int>{61, 61, 31}));
    EXPECT_EQ(cp.io->transfers[1][0].written[1], 60);

    Fixture host;
    host.bus->WriteStream(0x20, 0x60, data, 100);
    ASSERT_EQ(host.io->transfers.size(), 2u);
    EXPECT_EQ(host.io->transfers[0][0].len, 101);
    EXPECT_EQ(host.io->transfers[1][0].len, 51);
}

// What one transaction carries depends on the FT260 driver's kernel: before 6.2 hid-ft260 sends a
// write of over 60 bytes as several transactions, so pieces stay within 60 bytes, the register
// included; a packet size that would not is refused, never split.
TEST(BusI2cDevPayload, StreamPiecesAreWhatTheRunningKernelsDriverCarriesAsOneTransaction) {
    std::vector<std::uint8_t> data(150);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    struct Case {
        I2cAdapterKind kind;
        const char* release;
        int packet_size;
        std::vector<int> lengths;  // of the write messages; empty: refused
        const char* refusal;
    };
    const Case cases[] = {
        {I2cAdapterKind::ft260, "6.1.0-27-amd64", 0, {60, 60, 33}, ""},
        {I2cAdapterKind::ft260, "5.15.0-91-generic", 59, {60, 60, 33}, ""},
        {I2cAdapterKind::ft260, "6.1.0-27-amd64", 100, {}, "Packet size 100 greater than maximum 59"},
        {I2cAdapterKind::ft260, "", 60, {}, "hid-ft260 of an unknown Linux carries at most 60 bytes"},
        {I2cAdapterKind::ft260, "6.12.12+bpo-amd64", 0, {120, 32}, ""},
        {I2cAdapterKind::ft260, "6.2.0", 100, {101, 51}, ""},
        {I2cAdapterKind::ft260, "6.12.121+deb12-amd64", 120, {}, "Packet size 120 greater than maximum 119"},
        {I2cAdapterKind::cp2112, "6.12.12+bpo-amd64", 61, {}, "maximum 60 for /dev/i2c-7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.release) + " packet " + std::to_string(c.packet_size));
        Fixture f(c.kind, {}, c.release);
        if (c.lengths.empty()) {
            try {
                f.bus->WriteStream(0x20, 0x60, data, c.packet_size);
                ADD_FAILURE() << "a packet the driver would split was sent";
            } catch (const ValueError& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.refusal));
            }
            EXPECT_TRUE(f.io->transfers.empty());
            continue;
        }
        f.bus->WriteStream(0x20, 0x60, data, c.packet_size);
        std::vector<int> lengths;
        std::size_t next = 0;
        for (const auto& t : f.io->transfers) {
            ASSERT_EQ(t.size(), 1u);
            EXPECT_EQ(t[0].written.front(), 0x60) << "every piece starts with the register";
            EXPECT_EQ(t[0].written[1], next) << "the data in order";
            next += t[0].written.size() - 1;
            lengths.push_back(t[0].len);
        }
        EXPECT_EQ(lengths, c.lengths);
    }
}

TEST(BusI2cDevPayload, KernelReleaseVersions) {
    const std::tuple<const char*, int, int> cases[] = {{"6.1.0-27-amd64", 6, 1},   {"6.12.12+bpo-amd64", 6, 12},
                                                       {"5.15.0-91-generic", 5, 15}, {"6.2", 6, 2},
                                                       {"", 0, 0},                   {"linux", 0, 0},
                                                       {"6", 0, 0},                  {"0.9.1", 0, 0}};
    for (const auto& [release, major, minor] : cases) {
        const KernelVersion v = parse_kernel_release(release);
        EXPECT_EQ(v.major, major) << release;
        EXPECT_EQ(v.minor, minor) << release;
    }
    EXPECT_TRUE(parse_kernel_release("6.1.0").before(6, 2));
    EXPECT_FALSE(parse_kernel_release("6.12.0").before(6, 2));
}

// hid-cp2112 refuses a write-then-read pair (EOPNOTSUPP) on a bridge of hardware version 1: the
// register address is written, then the data read, and the adapter is not asked for a pair again.
TEST(BusI2cDevPayload, AnAdapterThatRefusesThePairIsReadWithAWriteThenARead) {
    Fixture f(I2cAdapterKind::cp2112);
    f.io->refuse_pairs = true;
    EXPECT_EQ(f.bus->Read(0x20, 0x41).second, 0x41 ^ 0x5A);
    EXPECT_TRUE(f.bus->pair_refused());
    EXPECT_EQ(f.bus->Read16(0x20, 0x30).second, (0x30 ^ 0x5A) + 256 * (0x31 ^ 0x5A));
    std::vector<std::uint8_t> out(256);
    f.bus->ReadBlock(0x20, 0, out);
    for (int r = 0; r < 256; ++r) ASSERT_EQ(out[static_cast<std::size_t>(r)], r ^ 0x5A) << "register " << r;
    EXPECT_EQ(f.io->refused, 1) << "the refusal is remembered for the adapter";
    // Per read: the register address alone, then the read on its own.
    ASSERT_EQ(f.io->transfers.size(), 6u);
    for (std::size_t i = 0; i < f.io->transfers.size(); i += 2) {
        ASSERT_EQ(f.io->transfers[i].size(), 1u);
        EXPECT_EQ(f.io->transfers[i][0].flags, 0);
        EXPECT_EQ(f.io->transfers[i][0].len, 1);
        ASSERT_EQ(f.io->transfers[i + 1].size(), 1u);
        EXPECT_EQ(f.io->transfers[i + 1][0].flags, I2C_M_RD);
    }
    EXPECT_EQ(f.io->transfers[5][0].len, 256);

    // Any other refusal stays an error.
    Fixture other(I2cAdapterKind::cp2112);
    other.io->transfer_errno = EINVAL;
    EXPECT_THROW(other.bus->Read(0x20, 0x41), ValueError);
    EXPECT_FALSE(other.bus->pair_refused());
}

// Neither bridge driver reads the adapter time-out (I2C_TIMEOUT): on their adapters the option is
// refused with the bound that does hold, and the ioctl is not sent.
TEST(BusI2cDevOpen, TheTimeOutOptionIsRefusedWhereTheDriverIgnoresIt) {
    const std::pair<I2cAdapterKind, const char*> cases[] = {
        {I2cAdapterKind::cp2112, "hid-cp2112 does not read the adapter time-out"},
        {I2cAdapterKind::ft260, "ETIMEDOUT after 5 s"}};
    for (const auto& [kind, text] : cases) {
        auto io = std::make_shared<FakeIo>();
        try {
            BusI2cDev bus("/dev/i2c-7", kind, "bridge", BusOptions{{"i2c_timeout_ms", 200LL}}, io);
            ADD_FAILURE() << "an option that bounds nothing was taken";
        } catch (const TypeError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Option i2c_timeout_ms does not apply to /dev/i2c-7"));
            EXPECT_THAT(e.what(), HasSubstr(text));
        }
        Fixture plain(kind);
        EXPECT_FALSE(plain.io->timeout_set);
    }
    Fixture host;
    EXPECT_TRUE(host.io->timeout_set);
    EXPECT_EQ(host.io->timeout_ticks, 100u);
}

struct ErrnoCase {
    I2cAdapterKind kind;
    int error_number;
    const char* kind_of_error;  // "nak", "timeout", "connection", "value"
    const char* text;
};

class BusI2cDevErrors : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(BusI2cDevErrors, ErrnoMapsToTheErrorKindNamingDeviceAndSlave) {
    const ErrnoCase& c = GetParam();
    Fixture f(c.kind);
    f.io->transfer_errno = c.error_number;
    std::string kind;
    std::string message;
    try {
        f.bus->Read(0x2c, 0x41);
    } catch (const NAKError& e) {
        kind = "nak";
        message = e.what();
    } catch (const TimeoutError& e) {
        kind = "timeout";
        message = e.what();
    } catch (const ConnectionError& e) {
        kind = "connection";
        message = e.what();
    } catch (const ValueError& e) {
        kind = "value";
        message = e.what();
    }
    EXPECT_EQ(kind, c.kind_of_error) << message;
    EXPECT_THAT(message, HasSubstr("/dev/i2c-7"));
    EXPECT_THAT(message, HasSubstr("0x2c"));
    EXPECT_THAT(message, HasSubstr(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusI2cDevErrors,
    ::testing::Values(ErrnoCase{I2cAdapterKind::host, ENXIO, "nak", "NACKed"},
                      ErrnoCase{I2cAdapterKind::host, EREMOTEIO, "nak", "EREMOTEIO"},
                      ErrnoCase{I2cAdapterKind::cp2112, ETIMEDOUT, "nak", "ETIMEDOUT"},
                      ErrnoCase{I2cAdapterKind::ft260, EIO, "nak", "NACKed"},
                      ErrnoCase{I2cAdapterKind::host, ETIMEDOUT, "timeout", "timed out"},
                      ErrnoCase{I2cAdapterKind::ft260, ETIMEDOUT, "timeout", "timed out"},
                      ErrnoCase{I2cAdapterKind::host, EIO, "connection", "EIO"},
                      ErrnoCase{I2cAdapterKind::cp2112, ENODEV, "connection", "gone"},
                      ErrnoCase{I2cAdapterKind::ft260, ESHUTDOWN, "connection", "gone"},
                      ErrnoCase{I2cAdapterKind::cp2112, EOPNOTSUPP, "value", "refused"}));

TEST(BusI2cDevOpen, FailuresSayWhatToDo) {
    auto denied = std::make_shared<FakeIo>();
    denied->open_errno = EACCES;
    try {
        BusI2cDev bus(BusOptions{{"i2c_adapter", 3LL}}, denied);
        FAIL() << "opened without permission";
    } catch (const ConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("/dev/i2c-3"));
        EXPECT_THAT(e.what(), HasSubstr("permission denied"));
    }

    auto missing = std::make_shared<FakeIo>();
    missing->open_errno = ENOENT;
    glob_t found{};
    const bool any_node = ::glob("/dev/i2c-*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    ::globfree(&found);
    try {
        BusI2cDev bus(BusOptions{{"i2c_adapter", std::string("/dev/i2c-99")}}, missing);
        FAIL() << "opened a missing adapter";
    } catch (const ConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr(any_node ? "no such I2C adapter" : "the i2c-dev module is not loaded"));
    }

    EXPECT_THROW(BusI2cDev(BusOptions{}, std::make_shared<FakeIo>()), ValueError);
    EXPECT_THROW(BusI2cDev(BusOptions{{"i2c_adapter", 1LL}, {"block_read_max", 0LL}}, std::make_shared<FakeIo>()),
                 ValueError);
    EXPECT_THROW(BusI2cDev(BusOptions{{"i2c_adapter", 2.5}}, std::make_shared<FakeIo>()), TypeError);
}

TEST(BusI2cDevOpen, NamedByNumberTextOrPath) {
    for (const OptionValue& named : {OptionValue{5LL}, OptionValue{std::string("5")}, OptionValue{std::string("/dev/i2c-5")}}) {
        auto io = std::make_shared<FakeIo>();
        BusI2cDev bus(BusOptions{{"i2c_adapter", named}}, io);
        EXPECT_EQ(io->opened, std::vector<std::string>{"/dev/i2c-5"});
    }
}

TEST(BusI2cDevOpen, ClosedOrLinelessOperationsAreClearErrors) {
    Fixture f;
    EXPECT_THROW(
        {
            try {
                f.bus->ResetSystem();
            } catch (const RuntimeError& e) {
                EXPECT_THAT(e.what(), HasSubstr("No reset line on /dev/i2c-7"));
                throw;
            }
        },
        RuntimeError);
    EXPECT_THROW(f.bus->ToggleOss(), RuntimeError);
    f.bus->Close();
    f.bus->Close();
    EXPECT_EQ(f.io->closed, std::vector<int>{42});
    EXPECT_THROW(f.bus->Read(0x20, 0), ConnectionError);
}

// A sysfs tree as the kernel lays it out, made under the test's temporary directory: each adapter's
// directory under its parent device, bus/i2c/devices/i2c-N a link to it, and with `compat_link`
// (CONFIG_I2C_COMPAT, Debian's 6.1; not 6.12) the link i2c-N/device to the parent.
class SysfsTree {
public:
    explicit SysfsTree(bool compat_link = true)
        : root_(std::filesystem::path(::testing::TempDir()) / ("sysfs_" + std::to_string(getpid()))),
          compat_link_(compat_link) {
        std::filesystem::remove_all(root_);
    }
    ~SysfsTree() { std::filesystem::remove_all(root_); }
    void adapter(int number, const std::string& name, bool with_device) {
        const std::string entry = "i2c-" + std::to_string(number);
        const auto dir = parent(number) / entry;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "name") << name << "\n";
        if (compat_link_) std::filesystem::create_directory_symlink(parent(number), dir / "device");
        std::filesystem::create_directories(root_ / "bus" / "i2c" / "devices");
        std::filesystem::create_directory_symlink(dir, root_ / "bus" / "i2c" / "devices" / entry);
        if (with_device) std::filesystem::create_directories(root_ / "class" / "i2c-dev" / entry);
    }
    // The driver's GPIO chip, beside its adapter under the parent device.
    void gpio_chip(int adapter, int chip) {
        std::filesystem::create_directories(parent(adapter) / ("gpiochip" + std::to_string(chip)));
    }
    std::filesystem::path parent(int adapter) const {
        return root_ / "devices" / "pci0000:00" / "usb1" / ("1-" + std::to_string(adapter)) /
               ("0003:10C4:EA90.000" + std::to_string(adapter));
    }
    void client(const std::string& entry) { std::filesystem::create_directories(root_ / "bus" / "i2c" / "devices" / entry); }
    std::string root() const { return root_.string(); }

private:
    std::filesystem::path root_;
    bool compat_link_;
};

TEST(I2cAdapterSearch, ListsAdaptersInNumberOrderAndRecognisesTheBridges) {
    SysfsTree sys;
    sys.adapter(12, "FT260 usb-i2c bridge on hidraw4", true);
    sys.adapter(0, "SMBus I801 adapter at efa0", true);
    sys.adapter(3, "CP2112 SMBus Bridge on hidraw1", true);
    sys.adapter(7, "FT260 usb-i2c bridge", false);
    sys.client("3-0020");

    const auto adapters = list_i2c_adapters(sys.root());
    ASSERT_EQ(adapters.size(), 4u);
    const std::vector<std::tuple<int, I2cAdapterKind, bool, std::string>> expected{
        {0, I2cAdapterKind::host, true, "/dev/i2c-0"},
        {3, I2cAdapterKind::cp2112, true, "/dev/i2c-3"},
        {7, I2cAdapterKind::ft260, false, "/dev/i2c-7"},
        {12, I2cAdapterKind::ft260, true, "/dev/i2c-12"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(adapters[i].number, std::get<0>(expected[i]));
        EXPECT_EQ(adapters[i].kind, std::get<1>(expected[i])) << adapters[i].name;
        EXPECT_EQ(adapters[i].has_device, std::get<2>(expected[i]));
        EXPECT_EQ(adapters[i].device, std::get<3>(expected[i]));
    }
    EXPECT_EQ(adapters[1].name, "CP2112 SMBus Bridge on hidraw1");

    EXPECT_TRUE(list_i2c_adapters(sys.root() + "/nowhere").empty());
}

// The CP2112s come first whatever numbers the kernel gave the adapters: a program that resets the
// chip must not settle on an FT260 adapter, which has no reset line, while a CP2112 is there.
TEST(I2cAdapterSearch, GetBusEntriesOnlyForBridgeAdaptersCp2112First) {
    SysfsTree sys;
    sys.adapter(0, "FT260 usb-i2c bridge", true);
    sys.adapter(2, "Synopsys DesignWare I2C adapter", true);
    sys.adapter(4, "CP2112 SMBus Bridge on hidraw0", true);
    sys.adapter(9, "FT260 usb-i2c bridge on hidraw2", true);
    sys.adapter(11, "CP2112 SMBus Bridge on hidraw3", true);
    setenv("VANTREL_SYSFS_ROOT", sys.root().c_str(), 1);
    const auto entries = i2cdev_bridge_driver_entries();
    unsetenv("VANTREL_SYSFS_ROOT");
    std::vector<std::string> order;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.name, "BusI2cDev");
        order.push_back(entry.fixed_options.get_text("i2c_adapter", ""));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/dev/i2c-4", "/dev/i2c-11", "/dev/i2c-0", "/dev/i2c-9"}));
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// With and without the compatibility link i2c-N/device (6.1 and 6.12): the GPIO chip is found
// beside the adapter under their parent device either way.
class BusI2cDevLines : public ::testing::TestWithParam<bool> {};

TEST_P(BusI2cDevLines, ResetOssAndIntbGoThroughTheBridgesGpioChip) {
    SysfsTree sys(GetParam());
    sys.adapter(5, "CP2112 SMBus Bridge on hidraw0", true);
    sys.gpio_chip(5, 612);
    setenv("VANTREL_SYSFS_ROOT", sys.root().c_str(), 1);
    auto io = std::make_shared<FakeIo>();
    BusI2cDev bus(BusOptions{{"i2c_adapter", 5LL}}, io);
    unsetenv("VANTREL_SYSFS_ROOT");
    EXPECT_EQ(bus.gpio_chip(), "/dev/gpiochip612");
    EXPECT_EQ(bus.kind(), I2cAdapterKind::cp2112);

    bus.ResetSystem(0.0);
    // RSTb is GPIO3: requested as an output driving 0, then released to 1.
    EXPECT_EQ(io->gpio, (std::vector<std::string>{"request 3 out 0 vantrel", "set -1 1 1"}));
    io->gpio.clear();

    io->line_level = 0;
    bus.ToggleOss();
    // OSS is GPIO2: read as it is, then driven to the other level.
    EXPECT_EQ(io->gpio, (std::vector<std::string>{"request 2 as-is 0 vantrel", "get -1 1 0", "request 2 out 1 vantrel"}));
    io->gpio.clear();

    io->line_level = 0;
    EXPECT_TRUE(bus.get_interrupt_active());
    io->line_level = 1;
    EXPECT_FALSE(bus.get_interrupt_active());
    // INTb is GPIO4, an input requested once and kept.
    EXPECT_EQ(io->gpio, (std::vector<std::string>{"request 4 in 0 vantrel", "get -1 1 0", "get -1 1 1"}));
    bus.Close();
    EXPECT_EQ(std::count(io->closed.begin(), io->closed.end(), 43), 4);  // every line handle
}

INSTANTIATE_TEST_SUITE_P(Layouts, BusI2cDevLines, ::testing::Values(true, false),
                         [](const auto& layout) { return layout.param ? "WithCompatLink" : "WithoutCompatLink"; });

TEST(BusI2cDevLinesOther, AGpioChipBesideAnyOtherAdapterIsNotTouched) {
    SysfsTree sys;
    sys.adapter(6, "FT260 usb-i2c bridge on hidraw1", true);
    sys.gpio_chip(6, 600);
    sys.adapter(7, "Synopsys DesignWare I2C adapter", true);
    sys.gpio_chip(7, 700);
    setenv("VANTREL_SYSFS_ROOT", sys.root().c_str(), 1);
    for (const long long adapter : {6LL, 7LL}) {
        auto io = std::make_shared<FakeIo>();
        BusI2cDev bus(BusOptions{{"i2c_adapter", adapter}}, io);
        EXPECT_EQ(bus.gpio_chip(), "");
        EXPECT_THROW(bus.ResetSystem(0.0), RuntimeError);
        EXPECT_FALSE(bus.get_interrupt_active());
        EXPECT_TRUE(io->gpio.empty());
    }
    unsetenv("VANTREL_SYSFS_ROOT");
}

}  // namespace
}  // namespace vantrel
