// The README's transcripts and its ten lines of C++ are what the programs really print and what the
// example really is.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = VANTREL_SOURCE_DIR;

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin"; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// One "$ program args    # on scenario" line of a fenced block and the lines it shows after it.
struct Transcript {
    std::string program;
    std::string args;
    std::string scenario;  // relative to the source root; empty: none
    std::string expected;
};

std::vector<Transcript> transcripts(const std::vector<std::string>& readme) {
    std::vector<Transcript> out;
    bool in_block = false;
    Transcript* current = nullptr;
    for (const auto& line : readme) {
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block;
            current = nullptr;
            continue;
        }
        if (!in_block) continue;
        if (line.rfind("$ ", 0) == 0) {
            std::string command = line.substr(2);
            Transcript t;
            if (const auto hash = command.find("# on "); hash != std::string::npos) {
                t.scenario = trim_end(command.substr(hash + 5));
                command = command.substr(0, hash);
            }
            command = trim_end(command);
            const auto space = command.find(' ');
            t.program = command.substr(0, space);
            t.args = space == std::string::npos ? "" : command.substr(space + 1);
            out.push_back(t);
            current = &out.back();
        } else if (current != nullptr) {
            current->expected += line + "\n";
        }
    }
    return out;
}

std::string run(const Transcript& t) {
    std::string command = "cd '" + kSourceRoot.string() + "' && ";
    if (!t.scenario.empty()) {
        command += "VANTREL_HIDAPI='" + (bin_dir() / "libvantrel_vboard_hidapi.so").string() + "' VANTREL_VBOARD='" +
                   (kSourceRoot / t.scenario).string() + "' ";
    }
    // Standard error is dropped unless the transcript itself sends it on (`2>&1` after the arguments).
    command += "'" + (bin_dir() / t.program).string() + "' 2>/dev/null </dev/null " + t.args;
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
    ::pclose(pipe);
    return output;
}

TEST(Readme, TranscriptsAreWhatTheProgramsPrint) {
    const auto all = transcripts(lines_of(read_file(kSourceRoot / "README.md")));
    ASSERT_GE(all.size(), 5u);
    for (const auto& t : all) {
        EXPECT_EQ(trim_end(run(t)), trim_end(t.expected)) << "$ " << t.program << " " << t.args;
    }
}

TEST(Readme, TheTenLinesAreTheTestedExample) {
    const std::string readme = read_file(kSourceRoot / "README.md");
    const auto section = readme.find("## The library in ten lines");
    ASSERT_NE(section, std::string::npos);
    const auto begin = readme.find("```cpp\n", section);
    ASSERT_NE(begin, std::string::npos);
    const auto end = readme.find("```\n", begin + 7);
    const std::string shown = readme.substr(begin + 7, end - begin - 7);

    std::string example = read_file(kSourceRoot / "examples" / "ten_lines.cpp");
    example = example.substr(example.find('\n') + 1);  // its first line says what it is
    EXPECT_EQ(shown, example);
}

}  // namespace
}  // namespace vantrel
