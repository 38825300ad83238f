// The platform seams' contracts, the same on every platform: run on Linux and under wine alike.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <vantrel/platform/dynlib.hpp>
#include <vantrel/platform/files.hpp>

#include "support/test_platform.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::platform::BoundedRead;

fs::path scratch(const std::string& name) {
    const auto dir = fs::temp_directory_path() / ("vantrel_platform_" + name + "_" + std::to_string(vantrel::test::process_id()));
    fs::create_directories(dir);
    return dir;
}

TEST(DynamicLibraries, AMissingLibraryIsRefusedNamingTheFile) {
    const auto dir = scratch("missing");
    const std::string file = (dir / "no_such_library.dll").string();
    std::string error;
    EXPECT_EQ(vantrel::platform::load_library(file, false, error), nullptr);
    EXPECT_NE(error.find("no_such_library.dll"), std::string::npos) << error;
    fs::remove_all(dir);
}

// A library planted in the working directory must never be what a bare name loads.
TEST(DynamicLibraries, TheSearchNeverIncludesARelativeDirectory) {
    const auto dirs = vantrel::platform::loader_search_path();
    for (const auto& dir : dirs) EXPECT_TRUE(vantrel::platform::is_absolute(dir)) << dir;
}

TEST(DynamicLibraries, TheProgramsDirectoryHoldsThisTestProgram) {
    const std::string dir = vantrel::platform::program_directory();
    ASSERT_TRUE(vantrel::platform::is_absolute(dir)) << dir;
    EXPECT_TRUE(fs::exists(fs::path(dir) / "test_platform") || fs::exists(fs::path(dir) / "test_platform.exe")) << dir;
    // The test program is the program itself, not a library inside it.
    EXPECT_EQ(vantrel::platform::module_directory(), "");
}

TEST(Files, OnlyARegularFileWithinTheBoundIsRead) {
    const auto dir = scratch("files");
    const auto small = dir / "small.txt";
    std::ofstream(small) << "twelve bytes";
    const auto big = dir / "big.txt";
    std::ofstream(big) << "thirteen byte";

    auto read = vantrel::platform::read_regular_file(small.string(), 12);
    EXPECT_EQ(read.status, BoundedRead::Status::ok);
    EXPECT_EQ(read.text, "twelve bytes");
    EXPECT_EQ(vantrel::platform::read_regular_file(big.string(), 12).status, BoundedRead::Status::too_large);
    EXPECT_EQ(vantrel::platform::read_regular_file(dir.string(), 12).status, BoundedRead::Status::not_regular);
    for (const auto& special : vantrel::test::special_files(dir)) {
        EXPECT_EQ(vantrel::platform::read_regular_file(special, 12).status, BoundedRead::Status::not_regular) << special;
    }
    const auto missing = vantrel::platform::read_regular_file((dir / "missing.txt").string(), 12);
    EXPECT_EQ(missing.status, BoundedRead::Status::cannot_open);
    EXPECT_EQ(missing.error, "No such file or directory");
    EXPECT_TRUE(vantrel::platform::file_exists(small.string()));
    EXPECT_FALSE(vantrel::platform::file_exists((dir / "missing.txt").string()));
    fs::remove_all(dir);
}

}  // namespace
