#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/i2c.hpp>
#include <vantrel/i2c_drivers/bridge_access.hpp>

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr int kFtVid = 0x0403;
constexpr int kFtPid = 0x6030;
constexpr int kCpVid = 0x10C4;
constexpr int kCpPid = 0xEA90;

// A made-up /sys/bus/hid/devices and /dev: interfaces with a bound driver and hidraw nodes.
class FakeSystem {
public:
    FakeSystem() : root_(fs::temp_directory_path() / ("vantrel_hid_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(counter_++))) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "devices");
        fs::create_directories(root_ / "drivers");
        fs::create_directories(root_ / "dev");
    }
    ~FakeSystem() {
        std::error_code ec;
        fs::permissions(root_ / "dev", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    // One interface; `driver` empty for none, `hidraw` empty when the driver made no node.
    FakeSystem& add(const std::string& name, const std::string& driver, const std::string& hidraw = "",
                    bool node = true) {
        const fs::path dir = root_ / "devices" / name;
        fs::create_directories(dir);
        if (!driver.empty()) {
            fs::create_directories(root_ / "drivers" / driver);
            fs::create_directory_symlink(root_ / "drivers" / driver, dir / "driver");
        }
        if (!hidraw.empty()) {
            fs::create_directories(dir / "hidraw" / hidraw);
            if (node) std::ofstream(root_ / "dev" / hidraw).put('\0');
        }
        return *this;
    }

    void lock_node(const std::string& hidraw) { fs::permissions(root_ / "dev" / hidraw, fs::perms::none); }

    HidSystemPaths paths() const { return {(root_ / "devices").string(), (root_ / "dev").string()}; }
    std::string dev(const std::string& node) const { return (root_ / "dev" / node).string(); }

private:
    static inline int counter_ = 0;
    fs::path root_;
};

TEST(HidInterfaces, FindsInterfacesOfTheIdsWithDriverAndNodes) {
    FakeSystem sys;
    sys.add("0003:0403:6030.0004", "ft260")
        .add("0003:10C4:EA90.0002", "hid-generic", "hidraw3")
        .add("0003:10C4:8CBF.0003", "cp2112", "hidraw5")
        .add("0003:046D:C52B.0001", "logitech-djreceiver", "hidraw0")
        .add("not-a-hid-device", "");

    const auto ft = hid_interfaces(kFtVid, kFtPid, sys.paths());
    ASSERT_EQ(ft.size(), 1u);
    EXPECT_EQ(ft[0].name, "0003:0403:6030.0004");
    EXPECT_EQ(ft[0].driver, "ft260");
    EXPECT_TRUE(ft[0].hidraw.empty());

    const auto cp = hid_interfaces(kCpVid, kCpPid, sys.paths());
    ASSERT_EQ(cp.size(), 1u);
    EXPECT_EQ(cp[0].driver, "hid-generic");
    EXPECT_EQ(cp[0].hidraw, std::vector<std::string>{"hidraw3"});

    EXPECT_TRUE(hid_interfaces(kCpVid, 0x1234, sys.paths()).empty());
    EXPECT_TRUE(hid_interfaces(kFtVid, kFtPid, {"/nonexistent/vantrel/hid", "/dev"}).empty());
}

struct HintCase {
    const char* what;
    int vid;
    int pid;
    const char* driver;      // nullptr: no such device attached
    const char* hidraw;      // "" for no hidraw node
    bool node;               // the /dev node exists
    const char* error_text;  // what the open failed with
    std::optional<std::string> hint;  // "{dev}" stands for the fake /dev
};

const HintCase kHintCases[] = {
    {"nothing attached says nothing more than the error", kFtVid, kFtPid, nullptr, "", true,
     "Unable to open HID device 0x0403:0x6030: no device", std::nullopt},
    {"nothing attached but a refused open is still a permission matter", kFtVid, kFtPid, nullptr, "", true,
     "Unable to open HID device 0x0403:0x6030: Failed to open a device with path '/dev/hidraw2': Permission denied",
     "no permission to open the bridge 0403:6030: install the udev rules (70-vantrel.rules, see the README), then "
     "plug the bridge in again"},
    {"hid-ft260 holds the FT260 without a hidraw node", kFtVid, kFtPid, "ft260", "", true,
     "Unable to open HID device 0x0403:0x6030: no device",
     "the kernel's hid-ft260 driver holds the bridge 0403:6030 and leaves it no hidraw node, so hidapi cannot see "
     "it: unload it (sudo modprobe -r hid_ft260; a line \"blacklist hid_ft260\" in /etc/modprobe.d/ keeps it off), "
     "then plug the bridge in again"},
    {"an interface without any driver", kFtVid, kFtPid, "", "", true, "no device",
     "the bridge 0403:6030 is plugged in but no kernel driver is bound to its HID interface 0003:0403:6030.0001, "
     "so it has no hidraw node"},
    {"a hidraw interface whose device node is missing", kCpVid, kCpPid, "hid-generic", "hidraw3", false,
     "HID_SMBUS_DEVICE_ACCESS_ERROR",
     "the bridge 10c4:ea90 has the hidraw interface hidraw3 but no device node {dev}/hidraw3"},
    {"an open node and an access error: another program", kCpVid, kCpPid, "hid-generic", "hidraw3", true,
     "HID_SMBUS_DEVICE_ACCESS_ERROR", "the bridge 10c4:ea90 can be opened, so another program probably has it open"},
    {"an open node with hid-cp2112 bound", kCpVid, 0x8CBF, "cp2112", "hidraw5", true,
     "HID_SMBUS_DEVICE_ACCESS_ERROR",
     "the kernel's hid-cp2112 driver is bound to the bridge 10c4:8cbf and talks to it too (through its own I2C "
     "adapter); if another program or the kernel is using it, unload it (sudo modprobe -r hid_cp2112; a line "
     "\"blacklist hid_cp2112\" in /etc/modprobe.d/ keeps it off), then plug the bridge in again"},
    {"an open node and not found: the device index reaches past the bridges", kCpVid, 0x8CBF, "cp2112", "hidraw5",
     true, "HID_SMBUS_DEVICE_NOT_FOUND", std::nullopt},
    {"an open node and an error that names no cause", kCpVid, kCpPid, "hid-generic", "hidraw3", true,
     "HID_SMBUS_WRITE_ERROR", std::nullopt},
};

class BridgeOpenHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(BridgeOpenHint, NamesTheLikelyCause) {
    const HintCase& c = GetParam();
    FakeSystem sys;
    if (c.driver != nullptr) {
        sys.add(fmt::format("0003:{:04X}:{:04X}.0001", c.vid, c.pid), c.driver, c.hidraw, c.node);
    }
    std::optional<std::string> expected = c.hint;
    if (expected) {
        const auto at = expected->find("{dev}/");
        if (at != std::string::npos) expected->replace(at, 6, sys.dev(""));
    }
    EXPECT_EQ(bridge_open_hint(c.vid, c.pid, c.error_text, sys.paths()), expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeOpenHint, ::testing::ValuesIn(kHintCases));

TEST(BridgeOpenHintPermissions, ANodeWeMayNotOpenPointsToTheUdevRules) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may open any node";
    FakeSystem sys;
    sys.add("0003:0403:6030.0007", "hid-generic", "hidraw2");
    sys.lock_node("hidraw2");
    EXPECT_EQ(bridge_open_hint(kFtVid, kFtPid, "Unable to open HID device 0x0403:0x6030: no device", sys.paths()),
              fmt::format("no permission to open {} of the bridge 0403:6030: install the udev rules "
                          "(70-vantrel.rules, see the README), then plug the bridge in again",
                          sys.dev("hidraw2")));
}

// get_bus with debug: the hint follows the Open FAIL line of the bridge it explains.
class GetBusHint : public ::testing::Test {
protected:
    void TearDown() override {
        set_bus_driver_list(std::nullopt);
        set_hid_system_paths(std::nullopt);
    }

    static BusDriverEntry failing(const std::string& name, BusOptions fixed, const std::string& text) {
        return {name, std::move(fixed), [text](const BusOptions&) -> std::unique_ptr<Bus> {
                    throw ConnectionError(text);
                }};
    }

    std::string run(bool debug) {
        set_bus_driver_list(std::vector<BusDriverEntry>{
            failing("BusCP2112", {{"dev_pid", 36031LL}}, "HID_SMBUS_DEVICE_NOT_FOUND"),
            failing("BusCP2112", {{"dev_pid", 60048LL}}, "HID_SMBUS_DEVICE_ACCESS_ERROR"),
            failing("BusFT260EV1", {}, "Unable to open HID device 0x0403:0x6030: no device"),
        });
        CaptureStdout();
        EXPECT_EQ(get_bus({{"debug", debug}}), nullptr);
        return GetCapturedStdout();
    }
};

TEST_F(GetBusHint, DebugOutputExplainsEachBridgeTheSystemShows) {
    FakeSystem sys;
    sys.add("0003:10C4:EA90.0002", "cp2112", "hidraw3").add("0003:0403:6030.0004", "ft260");
    set_hid_system_paths(sys.paths());

    EXPECT_EQ(run(/*debug=*/true),
              "Attempting to open each supported i2c bus driver\n"
              "Open FAIL: BusCP2112 with args {}: HID_SMBUS_DEVICE_NOT_FOUND\n"
              "Open FAIL: BusCP2112 with args {}: HID_SMBUS_DEVICE_ACCESS_ERROR\n"
              "Likely cause: the kernel's hid-cp2112 driver is bound to the bridge 10c4:ea90 and talks to it too "
              "(through its own I2C adapter); if another program or the kernel is using it, unload it (sudo modprobe "
              "-r hid_cp2112; a line \"blacklist hid_cp2112\" in /etc/modprobe.d/ keeps it off), then plug the "
              "bridge in again\n"
              "Open FAIL: BusFT260EV1 with args {}: Unable to open HID device 0x0403:0x6030: no device\n"
              "Likely cause: the kernel's hid-ft260 driver holds the bridge 0403:6030 and leaves it no hidraw node, "
              "so hidapi cannot see it: unload it (sudo modprobe -r hid_ft260; a line \"blacklist hid_ft260\" in "
              "/etc/modprobe.d/ keeps it off), then plug the bridge in again\n"
              "Unable to open any i2c buses\n");
}

TEST_F(GetBusHint, NothingIsAddedWithoutDebugOrWithoutAnAttachedBridge) {
    FakeSystem sys;
    sys.add("0003:0403:6030.0004", "ft260");
    set_hid_system_paths(sys.paths());
    EXPECT_EQ(run(/*debug=*/false), "Unable to open any i2c buses\n");

    FakeSystem empty;
    set_hid_system_paths(empty.paths());
    EXPECT_THAT(run(/*debug=*/true), ::testing::Not(::testing::HasSubstr("Likely cause")));
}

}  // namespace
}  // namespace vantrel
