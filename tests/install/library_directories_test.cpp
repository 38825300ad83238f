#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>

namespace vantrel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Unsets a variable for one test and puts it back.
class WithoutVariable {
public:
    explicit WithoutVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
        ::unsetenv(name);
    }
    ~WithoutVariable() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

std::string program_directory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

TEST(CP2112LibraryDirectories, BesideTheProgramThenTheLoadersSearchPathAbsoluteOnly) {
    WithoutVariable unset(kSlabDirectoryVariable);
    const std::string own = program_directory();
    const std::string beside = std::filesystem::path(own).parent_path().string() + "/lib";
    const auto dirs = hid_smbus_library_directories();
    ASSERT_GE(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], own);
    EXPECT_EQ(dirs[1], beside);
    // The directories the loader searches for this program follow (a program of the user's own
    // carries the installed prefix's library directory there); the system's are among them.
    EXPECT_THAT(dirs, Contains("/usr/lib"));
    std::set<std::string> seen;
    for (const auto& dir : dirs) {
        EXPECT_THAT(dir, StartsWith("/"));
        EXPECT_TRUE(seen.insert(dir).second) << dir << " twice";
    }
}

TEST(CP2112LibraryDirectories, TheNamedDirectoryIsTheOnlyOne) {
    WithoutVariable unset(kSlabDirectoryVariable);
    ::setenv(kSlabDirectoryVariable, "/opt/bridges", 1);
    EXPECT_THAT(hid_smbus_library_directories(), ElementsAre("/opt/bridges"));
    ::unsetenv(kSlabDirectoryVariable);
}

}  // namespace
}  // namespace vantrel
