// vantrel reaching every register, every line and every bridge: registers by address, the ports a
// register concerns, the bridge's RSTb/OSS/INTb lines, bridges their kernel drivers hold, --quiet and
// the manual pages. End to end on the virtual board; its transfer log shows what reached the chip.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_program.hpp"

namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vantrel::testing::read_file;
using vantrel::testing::run_program;
using vantrel::testing::RunResult;

std::string data_path(const std::string& name) { return std::string(CLI_TEST_DATA) + "/" + name; }

// A scenario run through the virtual USB bridges, or (`kernel`) through the preloaded kernel
// adapters with no bridge on raw USB. Each run starts the board afresh.
class Rig {
public:
    explicit Rig(std::string scenario, bool kernel = false) : scenario_(std::move(scenario)), kernel_(kernel) {}
    ~Rig() { std::remove(log_path().c_str()); }

    RunResult run(const std::vector<std::string>& args) {
        std::remove(log_path().c_str());
        std::map<std::string, std::string> env = {
            {"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", data_path(scenario_)}, {"VANTREL_VBOARD_LOG", log_path()}};
        if (kernel_) {
            env["LD_PRELOAD"] = CLI_I2CDEV_PRELOAD;
            // The sanitizer runtime wants to come first; the stand-in only forwards what it does not serve.
            const char* asan = std::getenv("ASAN_OPTIONS");
            env["ASAN_OPTIONS"] = (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
        }
        return run_program(CLI_PROGRAM, args, env, {"VANTREL_SYSFS_ROOT"});
    }
    // "R 0x20 0x0c 1" reads, "W 0x21 0x16 1" writes, "X" a reset pulse, "O" an OSS toggle.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(log_path()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("A ", 0) != 0) out.push_back(line);
        return out;
    }
    // Everything but reads: what changed the chip or its lines.
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (const auto& t : log())
            if (t.rfind("R ", 0) != 0) out.push_back(t);
        return out;
    }

private:
    std::string log_path() const { return ::testing::TempDir() + "reach_transfers_" + std::to_string(getpid()) + ".txt"; }
    std::string scenario_;
    bool kernel_;
};

bool read_of(const std::vector<std::string>& log, const std::string& i2c, const std::string& reg) {
    for (const auto& t : log)
        if (t.rfind("R " + i2c + " " + reg + " ", 0) == 0) return true;
    return false;
}

struct Bridge {
    const char* name;
    const char* scenario;
    const char* bootloader_scenario;
};

class OnBridge : public ::testing::TestWithParam<Bridge> {
protected:
    Rig rig{GetParam().scenario};
};

INSTANTIATE_TEST_SUITE_P(Bridges, OnBridge,
                         ::testing::Values(Bridge{"FT260", "ft260.json", "bootloader_ft260.json"},
                                           Bridge{"CP2112", "cp2112.json", "bootloader_cp2112.json"}),
                         [](const auto& b) { return std::string(b.param.name); });

// ---- Registers by address ----

TEST_P(OnBridge, AnAddressReadsTheRegisterItNamesAndAQuadAddressPicksTheQuad) {
    // By address, the same register and reading as by name.
    const auto by_name = rig.run({"get", "PORT1_PROBE_STATUS"});
    const auto by_address = rig.run({"get", "0x0c"});
    ASSERT_EQ(by_address.status, 0) << by_address.err;
    EXPECT_EQ(by_address.out, by_name.out);
    EXPECT_EQ(by_address.out, "PORT1_PROBE_STATUS = 0x34  DETECTION_STATUS=4 VALID  PROBED_CLASS=3 CLASS_3\n"
                              "  quad 0 at 0x20; PORT1 is port 0\n");

    // 0x21:0x0c is quad 1's PORT1, system port 4: read at 0x21, and nothing at 0x20's 0x0c.
    auto r = rig.run({"get", "0x21:0x0c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PORT1_PROBE_STATUS = 0x06  DETECTION_STATUS=6 OPEN_CIRCUIT  PROBED_CLASS=0 UNKNOWN\n"
                     "  quad 1 at 0x21; PORT1 is port 4\n");
    EXPECT_TRUE(read_of(rig.log(), "0x21", "0x0c"));
    EXPECT_FALSE(read_of(rig.log(), "0x20", "0x0c"));
    EXPECT_THAT(rig.changes(), IsEmpty());

    // A field of a register given by address, the quad given both ways.
    for (const auto& args : std::vector<std::vector<std::string>>{{"get", "0x21:0x0c.detection_status", "--json"},
                                                                  {"get", "0x0c.DETECTION_STATUS", "--quad", "1", "--json"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        r = rig.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto doc = json::parse(r.out);
        EXPECT_EQ(doc["name"], "PORT1_PROBE_STATUS");
        EXPECT_EQ(doc["field"], "DETECTION_STATUS");
        EXPECT_EQ(doc["id"], "OPEN_CIRCUIT");
        EXPECT_EQ(doc["quad"], 1);
        EXPECT_EQ(doc["i2c_address"], 0x21);
        EXPECT_EQ(doc["ports"], json::array({4}));
    }
}

TEST_P(OnBridge, SetByAddressWritesThatQuadsRegisterWithTheMapsGuards) {
    auto r = rig.run({"set", "0x21:0x16.tstart", "T_30_MS"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "TIMING.TSTART = 1 T_30_MS\n  quad 1 at 0x21 (ports 4-7)\n");
    EXPECT_EQ(rig.changes(), std::vector<std::string>{"W 0x21 0x16 1"});

    // By address as by name: read-only, push-button and flash registers refused, before any write.
    for (const auto& [address, message] : std::vector<std::pair<std::string, std::string>>{
             {"0x10", "Error: POWER_STATUS is read-only\n"},
             {"0x19", "Error: PB_POWER is write-only (push buttons) and cannot be read back: use vantrel port\n"},
             {"0x60.start_flashing",
              "Error: FLASH_CONTROL is a flash programming register, written only by a firmware update: use vantrel flash\n"},
             {"0x7f", "Error: no register at 0x7f in the PX8814 register map: set writes only the registers it names\n"}}) {
        SCOPED_TRACE(address);
        r = rig.run({"set", address, "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_THAT(rig.changes(), IsEmpty());
    }
}

TEST_P(OnBridge, AnAddressWithoutARegisterIsReadAsAPlainByte) {
    const auto r = rig.run({"get", "0x21:0x7f", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = json::parse(r.out);
    EXPECT_EQ(doc["name"], nullptr);
    EXPECT_EQ(doc["address"], 0x7F);
    EXPECT_EQ(doc["i2c_address"], 0x21);
    EXPECT_TRUE(read_of(rig.log(), "0x21", "0x7f"));
    EXPECT_THAT(rig.changes(), IsEmpty());
    EXPECT_THAT(rig.run({"get", "0x7f"}).out, HasSubstr("0x7f = 0x00  (no register of the PX8814 map)\n"));
}

// The ports a register or field concerns, as the command line counts them (0-7): those its name
// counts (PORT1-PORT4, PORT12, PORT34 of the quad), else the quad's four.
struct Coverage {
    const char* name;
    const char* quad;
    std::vector<int> ports;
};

TEST_P(OnBridge, GetNamesTheSystemPortsOfWhatItReads) {
    const Coverage cases[] = {
        {"PORT1_PROBE_STATUS", "0", {0}},
        {"0x0f", "1", {7}},  // PORT4_PROBE_STATUS
        {"PORT34_POLICE_4P", "1", {6, 7}},
        {"PORT1_PORT2_MULTIBIT_PRIORITY", "0", {0, 1}},
        {"POWER_ON_FAULT_RO.PORT3", "1", {6}},
        {"SUPPLY_EVENT_RO.PORT12_PCUT", "1", {4, 5}},
        {"POWER_ALLOCATION.PORT34_POWER_ALLOCATION", "0", {2, 3}},
        {"POWER_STATUS", "1", {4, 5, 6, 7}},
        {"TIMING.TSTART", "0", {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " quad " + c.quad);
        const auto r = rig.run({"get", c.name, "--quad", c.quad, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["ports"], json(c.ports));
    }
    EXPECT_THAT(rig.run({"get", "PORT34_POLICE_4P", "--quad", "1"}).out,
                HasSubstr("\n  quad 1 at 0x21; PORT3 is port 6, PORT4 is port 7\n"));
}

struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* message;
};

TEST_P(OnBridge, MalformedOrForeignAddressesAreRefusedWithoutAWrite) {
    const Refusal cases[] = {
        {{"get", "0x22:0x12"}, 1, "Error: 0x22:0x12: 0x22 is no quad of the chip at 0x20 (its quads answer at 0x20, 0x21)\n"},
        {{"get", "0x21:0x12", "--quad", "0"}, 2, "Error: 0x21:0x12 is quad 1, and --quad says 0: give one\n"},
        {{"get", "0x21:port_mode"}, 2, "Error: 0x21:port_mode: a register address after the colon is wanted (0x21:0x12)\n"},
        {{"get", "zz:0x12"}, 2, "Error: zz:0x12: the I2C address of a quad before the colon is wanted (0x21:0x12)\n"},
        {{"get", "0x100"}, 2, "Error: 0x100: a register address 0x00 to 0xff is wanted\n"},
        {{"get", "0x7f.mode"}, 1, "Error: no register at 0x7f in the PX8814 register map, so no field mode\n"},
        {{"get", "0x16.tlm"}, 1, "Error: register TIMING has no field TLM; its fields: TLIM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = rig.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
        EXPECT_THAT(rig.changes(), IsEmpty());
    }
}

// ---- The bridge's lines ----

TEST_P(OnBridge, LineResetPulsesRstbOnceForTheTimeGiven) {
    auto r = rig.run({"line", "reset"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "RSTb pulsed low for 0.1 s: the chips restart\n");
    EXPECT_EQ(rig.changes(), std::vector<std::string>{"X"});
    r = rig.run({"line", "reset", "pulse", "--time", "0.02", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = json::parse(r.out);
    EXPECT_EQ(doc["line"], "reset");
    EXPECT_EQ(doc["seconds"], 0.02);
    EXPECT_EQ(rig.changes(), std::vector<std::string>{"X"});
}

TEST_P(OnBridge, LineIntReadsIntbWithoutTouchingTheChip) {
    // Behind the scenario's powered PDs every quad has latched events; a chip in its bootloader has none.
    auto r = rig.run({"line", "int", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["active"], true);
    EXPECT_EQ(json::parse(r.out)["level"], "low");
    EXPECT_THAT(rig.log(), IsEmpty());
    Rig idle(GetParam().bootloader_scenario);
    r = idle.run({"line", "int"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "INTb high: inactive\n");
}

TEST_P(OnBridge, LineOssPulseIsTwoTogglesAndOnlyWhereTheBoardWiresOss) {
    const bool has_oss = std::string(GetParam().name) == "CP2112";
    auto r = rig.run({"line", "oss"});
    if (!has_oss) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: FT260 FT0001 (0403:6030) has no OSS line: the FT260 board wires none (a CP2112 board does)\n");
        EXPECT_THAT(rig.log(), IsEmpty());
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OSS pulsed: one rising edge, an OSS event in every quad\n");
    EXPECT_EQ(rig.changes(), (std::vector<std::string>{"O", "O"}));
    r = rig.run({"line", "oss", "toggle"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig.changes(), std::vector<std::string>{"O"});
}

TEST(LineForms, MismatchedLineAndActionAreRefusedBeforeTheBridgeIsOpened) {
    const Refusal cases[] = {
        {{"line", "int", "pulse"}, 2, "Error: line int takes no action (pulse): INTb is the chip's, and is only read\n"},
        {{"line", "reset", "toggle"}, 2,
         "Error: line reset pulses RSTb only: a reset held would leave every chip silent after vantrel ends\n"},
        {{"line", "oss", "--time", "1"}, 2, "Error: --time is the length of a reset pulse: line reset only\n"},
        {{"line", "reset", "--time", "20"}, 2, "Error: --time 20: seconds 0.001 to 10 are wanted\n"},
    };
    Rig rig("cp2112.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = rig.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message);
        EXPECT_THAT(rig.log(), IsEmpty());
    }
    const auto r = rig.run({"line", "gpio7"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("gpio7"));
}

// Options that take a number in a range are checked by the parser, before a bridge is opened.
TEST(RangedOptions, AValueOutsideItsRangeIsAMistakeNamedBeforeTheBridgeIsOpened) {
    const Refusal cases[] = {
        {{"get", "timing", "--quad", "2"}, 2, "Error: --quad 2: quad numbers 0 to 1 are wanted\n"},
        {{"dump", "-q", "one"}, 2, "Error: --quad one: quad numbers 0 to 1 are wanted\n"},
        {{"set", "timing.tlim", "1", "--quad", "-1"}, 2, "Error: --quad -1: quad numbers 0 to 1 are wanted\n"},
        {{"line", "reset", "--time", "0"}, 2, "Error: --time 0: seconds 0.001 to 10 are wanted\n"},
    };
    Rig rig("ft260.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = rig.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message);
        EXPECT_THAT(rig.log(), IsEmpty());
    }
    // In range, in any form the parser reads: hex and exponents too.
    const auto r = rig.run({"get", "timing", "-q", "0x1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["quad"], 1);
}

// ---- Bridges their kernel drivers hold ----

TEST(KernelBridges, ListShowsThemAndTheDefaultChoiceTakesTheOneThereIs) {
    Rig rig("kernel_cp2112.json", true);
    auto r = rig.run({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The host bus (adapter 91) is not a bridge: named with --bus only.
    EXPECT_EQ(r.out, "CP2112 on /dev/i2c-90 (hid-cp2112)\n  0x20 0x21  PX8814   firmware 0x25\n");
    const auto doc = json::parse(rig.run({"list", "--json"}).out);
    ASSERT_EQ(doc["bridges"].size(), 1U);
    EXPECT_EQ(doc["bridges"][0]["kind"], "CP2112");
    EXPECT_EQ(doc["bridges"][0]["device"], "/dev/i2c-90");
    EXPECT_EQ(doc["bridges"][0]["driver"], "hid-cp2112");
    EXPECT_EQ(doc["bridges"][0]["serial"], nullptr);
    EXPECT_EQ(doc["bridges"][0]["chips"][0]["model"], "PX8814");

    // Without --bus: the chip behind it, and its lines through the GPIO chip hid-cp2112 registers.
    r = rig.run({"get", "port3_probe_status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PORT3_PROBE_STATUS = 0x24  DETECTION_STATUS=4 VALID  PROBED_CLASS=2 CLASS_2\n"
                     "  quad 0 at 0x20; PORT3 is port 2\n");
    for (const auto& line : {"int", "reset", "oss"}) {
        SCOPED_TRACE(line);
        r = rig.run({"line", line});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // A USB serial number never names a kernel-held bridge; its device path does, as an opened
    // chip's bridge gives it (serve reopens the same bridge so).
    r = rig.run({"--serial", "CP0001", "get", "port_mode"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no bridge"));
    r = rig.run({"--serial", "/dev/i2c-90", "get", "port_mode", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["name"], "PORT_MODE");
}

TEST(KernelBridges, SeveralAreNamedWithHowToChooseAndAnFt260HasNoLines) {
    Rig rig("kernel_two.json", true);
    auto r = rig.run({"get", "port_mode"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: several bridges found: CP2112 on /dev/i2c-90 (hid-cp2112), FT260 on /dev/i2c-92 (hid-ft260); "
                     "choose one with --bus\n");
    r = rig.run({"--bridge", "ft260", "get", "port_mode"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = rig.run({"--bus", "92", "line", "int"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("has no GPIO lines"));
    EXPECT_THAT(rig.changes(), IsEmpty());
}

TEST(KernelBridges, NoBridgeSaysWhatWasLookedForAndTheLikelyCauses) {
    Rig rig("no_bridge.json", true);
    for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"status"}, {"line", "int"}}) {
        SCOPED_TRACE(args.front());
        const auto r = rig.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, AllOf(HasSubstr("no bridge found"), HasSubstr("USB"), HasSubstr("hid-cp2112"), HasSubstr("hid-ft260"),
                                 HasSubstr("modprobe i2c-dev"), HasSubstr("udev"), HasSubstr("plugdev")));
    }
}

// ---- --quiet ----

TEST(Quiet, NothingOnStandardOutputButTheWorkAndTheErrorsStay) {
    Rig rig("ft260.json");
    auto r = rig.run({"--quiet", "set", "timing.tlim", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rig.changes(), std::vector<std::string>{"W 0x20 0x16 1"});
    r = rig.run({"get", "port_mod", "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Error: no register PORT_MOD"));
}

// ---- Completion ----

// What bash offers after the words typed, the last one the word being completed; the script is the
// one `vantrel completion bash` prints, run by bash itself.
struct Completion {
    std::vector<std::string> words;
    const char* offered;
};

TEST(Completion, OffersRegistersFieldsEncodingsPortsAndTheSerialsListFinds) {
    const auto script = run_program(CLI_PROGRAM, {"completion", "bash"});
    ASSERT_EQ(script.status, 0) << script.err;
    const std::string path = ::testing::TempDir() + "vantrel_completion_" + std::to_string(getpid()) + ".sh";
    {
        std::ofstream(path) << script.out;
    }
    const Completion cases[] = {
        {{"get", "TIMING.T"}, "TIMING.TLIM TIMING.TMPDO TIMING.TOVLD TIMING.TSTART"},
        {{"set", "timing.tstart", "T_"}, "T_120_MS T_30_MS T_60_MS T_RESERVED"},
        {{"--quad", "1", "set", "PORT1_PROBE_STATUS.DETECTION_STATUS", "VAL"}, "VALID"},
        {{"port", ""}, "0 1 2 3 4 5 6 7"},
        {{"port", "2", "mode", ""}, "OFF MANUAL SEMI_AUTO AUTO"},
        {{"status", "--port", ""}, "0 1 2 3 4 5 6 7"},
        {{"--serial", ""}, "CP0001 FT0001"},
        {{"line", ""}, "int reset oss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::string words = std::string("'") + CLI_PROGRAM + "'";
        for (const auto& w : c.words) words += " '" + w + "'";
        const std::string program = "source '" + path + "'; COMP_WORDS=(" + words +
                                    "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vantrel; echo \"${COMPREPLY[*]}\"";
        const auto r = run_program("/bin/bash", {"-c", program},
                                   {{"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", data_path("two_bridges.json")}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.offered) + "\n");
    }
    std::remove(path.c_str());
}

// ---- Manual pages ----

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ManualPages, TheBuildsPagesAreTheCommandTablesAndManRendersEachCleanly) {
    const std::filesystem::path fresh = ::testing::TempDir() + "vantrel_man_" + std::to_string(getpid());
    std::filesystem::create_directories(fresh);
    const auto written = run_program(CLI_PROGRAM, {"--man", fresh.string()});
    ASSERT_EQ(written.status, 0) << written.err;
    // What the build installs is what the program writes now: one page per subcommand, none stale.
    const auto names = files_in(fresh);
    ASSERT_EQ(files_in(CLI_MAN_DIR), names);
    const auto help = run_program(CLI_PROGRAM, {"--help"}).out;
    ASSERT_THAT(std::filesystem::path("/usr/bin/man"), ::testing::Truly([](const auto& p) { return std::filesystem::exists(p); }))
        << "man-db is missing: scripts/setup installs it";
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file((fresh / name).string()), read_file(std::string(CLI_MAN_DIR) + "/" + name));
        if (name != "vantrel.1") {
            const std::string sub = name.substr(8, name.size() - 10);
            EXPECT_THAT(help, HasSubstr("  " + sub + " "));
        }
        const auto r = run_program("/usr/bin/man", {"--warnings", "-l", (fresh / name).string()},
                                   {{"MANWIDTH", "100"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}, {"LC_ALL", "C.UTF-8"}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(r.out, AllOf(HasSubstr("NAME"), HasSubstr("SYNOPSIS"), HasSubstr("EXIT STATUS")));
    }
    // The subcommand's own options and arguments, as the help has them.
    const auto get = run_program("/usr/bin/man", {"-l", (fresh / "vantrel-line.1").string()},
                                 {{"MANWIDTH", "200"}, {"MANPAGER", "cat"}, {"LC_ALL", "C.UTF-8"}});
    EXPECT_THAT(get.out, AllOf(HasSubstr("--time S"), HasSubstr("LINE"), HasSubstr("ACTION"), HasSubstr("--quiet"),
                               HasSubstr("vantrel [OPTIONS] line")));
    std::filesystem::remove_all(fresh);
}

// The manual pages are written by the Linux build (man-db reads them).
TEST(PortActions, TheManualPageShowsEachWithItsOptionsAndTheRangesTheParserChecks) {
    const auto page = std::filesystem::path(CLI_MAN_DIR) / "vantrel-port.1";
    const auto r = run_program("/usr/bin/man", {"-l", page.string()}, {{"MANWIDTH", "200"}, {"MANPAGER", "cat"}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, AllOf(HasSubstr("vantrel [OPTIONS] port N on [--wait S]"), HasSubstr("vantrel [OPTIONS] port N police W"),
                             HasSubstr("SUBCOMMANDS"), HasSubstr("Accepted: seconds 0 to 60."),
                             HasSubstr("Accepted: port numbers 0 to 7.")));
}

}  // namespace
