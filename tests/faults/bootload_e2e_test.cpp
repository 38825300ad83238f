// px881x_bootloader end to end with its bridge pulled out in the middle of the image stream: the
// progress on the terminal stops part-way, the error names the bridge and the broadcast address,
// the user is told the chips need the update again, and the exit status is a failure; Ctrl+C there
// says the same. A new run on chips left in their bootloaders without an image recovers them.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "run_program.hpp"

namespace vantrel::faults_test {
namespace {

using ::testing::HasSubstr;

// An image long enough that, at a millisecond per report, its stream outlasts the pull at 3 s.
std::string long_image() {
    // The process id keeps the two bridges' cases, run side by side, from sharing the file.
    const std::string path = ::testing::TempDir() + "faults_long_image_" + std::to_string(::getpid()) + ".c";
    std::ofstream out(path);
    out << "const uint8_t firmware_info[] = {0x45, 0x1A, 0x60, 0x03};\nconst uint8_t firmware_image[] = {\n";
    for (int line = 0; line < 1250; ++line) {
        for (int i = 0; i < 16; ++i) out << "0x" << std::hex << ((line * 16 + i) & 0xFF) << ", ";
        out << "\n";
    }
    out << "};\n";
    return path;
}

struct PulledCase {
    const char* name;
    const char* scenario;
    const char* bridge;
    const char* left_in_bootloader;
};

class BootloaderPulledMidStream : public ::testing::TestWithParam<PulledCase> {};

TEST_P(BootloaderPulledMidStream, FailsWithTheBridgesErrorAndSaysTheUpdateIsNeededAgain) {
    const std::string image = long_image();
    const auto r = vantrel::testing::run_program(
        FAULTS_BOOTLOADER, {"-f", image},
        {{"VANTREL_HIDAPI", FAULTS_HIDAPI_LIBRARY},
         {"VANTREL_VBOARD", std::string(FAULTS_TEST_DATA) + "/" + GetParam().scenario}},
        {}, /*stderr_terminal=*/true);
    std::remove(image.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Progress had begun and stopped short of the whole image.
    const std::regex last_progress(R"(\rFlashing: (\d+) of 20000 bytes\r\nError: )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, last_progress)) << r.err.substr(r.err.size() > 600 ? r.err.size() - 600 : 0);
    const int sent = std::stoi(m[1]);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 20000);
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: ") + GetParam().bridge + ": "));
    EXPECT_THAT(r.err, HasSubstr("slave 0x7f"));
    EXPECT_THAT(r.err, HasSubstr("may need the update again"));
}

INSTANTIATE_TEST_SUITE_P(Both, BootloaderPulledMidStream,
                         ::testing::Values(PulledCase{"FT260", "bootload_ft260_pulled.json", "FT260 FT0001",
                                                                 "bootload_ft260_left_in_bootloader.json"},
                                           PulledCase{"CP2112", "bootload_cp2112_pulled.json", "CP2112 CP0001",
                                                                 "bootload_cp2112_left_in_bootloader.json"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The chips answer only in their bootloaders, so "Success" (the revision read back after the boot is
// the image's) shows that the new run found them there and booted them.
TEST_P(BootloaderPulledMidStream, ANewRunRecoversTheChipsLeftInTheirBootloaders) {
    const auto r = vantrel::testing::run_program(
        FAULTS_BOOTLOADER, {"-f", FAULTS_IMAGE},
        {{"VANTREL_HIDAPI", FAULTS_HIDAPI_LIBRARY},
         {"VANTREL_VBOARD", std::string(FAULTS_TEST_DATA) + "/" + GetParam().left_in_bootloader}});
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Runs the bootloader with standard error on a terminal, as a user does, and types Ctrl+C (SIGINT)
// once the terminal shows `marker`. Returns the exit status (-1 for a death by signal) and what the
// terminal showed.
std::pair<int, std::string> interrupt_when_shown(const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env,
                                                 const std::string& marker) {
    vantrel::testing::ChildEnvironment environment(env);
    std::vector<char*> argv{const_cast<char*>(FAULTS_BOOTLOADER)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int terminal = -1;
    int peer = -1;
    if (openpty(&terminal, &peer, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(peer, 2);
        close(terminal);
        signal(SIGINT, SIG_DFL);
        execve(FAULTS_BOOTLOADER, argv.data(), environment.envp());
        _exit(127);
    }
    close(peer);
    std::string shown;
    bool sent = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // the child's side is gone
        shown.append(buffer, static_cast<std::size_t>(n));
        if (!sent && shown.find(marker) != std::string::npos) {
            kill(pid, SIGINT);
            sent = true;
        }
    }
    close(terminal);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, shown};
}

// Ctrl+C while the image streams: the chips were erased and hold part of it, so the user hears, as
// after a bus error there, that they need the update again; the status is the usual 130.
TEST(BootloaderInterrupted, MidStreamSaysTheUpdateIsNeededAgain) {
    const std::string image = long_image();
    const auto [status, shown] = interrupt_when_shown(
        {"-f", image},
        {{"VANTREL_HIDAPI", FAULTS_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", std::string(FAULTS_TEST_DATA) + "/bootload_ft260_slow.json"}},
        "Flashing: ");
    std::remove(image.c_str());
    EXPECT_EQ(status, 130) << shown;
    const std::regex stopped(R"(\rFlashing: (\d+) of 20000 bytes\r\nError: Interrupted by the user\r\n)"
                             R"(The firmware update was interrupted: .* may need the update again\.\r\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, stopped)) << shown.substr(shown.size() > 600 ? shown.size() - 600 : 0);
    EXPECT_LT(std::stoi(m[1]), 20000);
}

}  // namespace
}  // namespace vantrel::faults_test
