#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/version.hpp>

namespace vantrel {
namespace {

using ::testing::HasSubstr;

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// The programs are built into <build>/bin; this test program lives in <build>/tests.
std::string program(const std::string& name) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / name).string();
}

Outcome run_program(const std::string& name, const std::string& args) {
    Outcome r;
    const std::string command = "'" + program(name) + "' " + args + " 2>&1 </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) r.output += buf;
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

class CommandLine : public ::testing::TestWithParam<const char*> {};

TEST_P(CommandLine, VersionPrintsTheToolkitsVersion) {
    const Outcome r = run_program(GetParam(), "--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(GetParam()) + " " + version + "\n");
}

TEST_P(CommandLine, HelpShowsUsageAndOptionsThenEndsWell) {
    const Outcome r = run_program(GetParam(), "--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.output, HasSubstr(std::string("Usage: ") + GetParam() + " [OPTIONS]"));
    EXPECT_THAT(r.output, HasSubstr("-h,--help"));
    EXPECT_THAT(r.output, HasSubstr("--version"));
}

TEST_P(CommandLine, AnUnknownOptionIsAnError) {
    const Outcome r = run_program(GetParam(), "--bogus");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("The following argument was not expected: --bogus"));
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLine, ::testing::Values("px881x_bootloader", "cp2112_survey"));

TEST(BootloaderCommandLine, HelpNamesBothOptionsWithTheirTexts) {
    const Outcome r = run_program("px881x_bootloader", "-h");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.output, HasSubstr("-f,--file FILE              C File"));
    EXPECT_THAT(r.output, HasSubstr("--packet_size INT=16        Write Burst Packet Size, default is 16"));
}

}  // namespace
}  // namespace vantrel
