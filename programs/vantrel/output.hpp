#pragma once
// The output layer: exit statuses, errors, tables for people and JSON for programs. Every
// subcommand prints through here, so a report looks the same in every one of them.

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/console.hpp"

namespace vantrel::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

// A command-line mistake found after parsing (a missing value, a malformed number): status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "Error: <message>" on standard error; with JSON errors on, one line {"error": ..., "kind": ...}
// instead. The kind is that of the exception being handled when there is one (error_kind), else
// "error"; the second form names it.
void print_error(std::string_view message);
void print_error(std::string_view message, std::string_view kind);

// With --json anywhere on the command line, errors are JSON too: a script reads one form from both
// streams. Set once, before the command runs.
void set_json_errors(bool on);
bool json_errors();

// The kind of an error for scripts, from its class: "usage" (a command-line mistake), "value",
// "type", "nak" (no chip answers), "timeout", "connection" (no bridge, or it went away),
// "hid_smbus", "attribute", "lookup", "runtime", "output" (standard output could not be written),
// else "error".
std::string_view error_kind(const std::exception& error);

// The bench programs' own: no command goes on, or ends well, with its output lost.
using vantrel::programs::flush_standard_output;

// Where watch writes its records: a file, or standard output for "-". Every record is flushed as it
// is written; a record that cannot be written throws, naming the file and the reason.
class RecordFile {
public:
    explicit RecordFile(const std::string& path);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool is_standard_output() const { return file_ == stdout; }
    void write(std::string_view text);
    // Closes the file; throws when its last data could not be written.
    void close();

private:
    std::string path_;
    std::FILE* file_ = nullptr;
};

// Refuses a port, port pair or quad the model does not have, naming those it has:
// "Invalid port: 8 (the PX8814 has ports 0 to 7)".
void check_in_model(std::string_view kind, int value, const std::vector<int>& valid, std::string_view model);

// Columns of text, left-aligned, two spaces apart; the header row first.
class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string render() const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

// One document, indented, then a line feed.
void print_json(const nlohmann::json& document);

// A display text or, for a value the map gives no text, the value in hex ("0x8").
std::string text_or_hex(std::optional<std::string_view> text, int value);
// JSON: the text, or null when the map has none.
nlohmann::json text_or_null(std::optional<std::string_view> text);

// Numbers as the command line reads them: decimal, or 0x/0o/0b prefixed; nothing when malformed.
std::optional<long long> parse_number(std::string_view text);
std::optional<double> parse_real(std::string_view text);

}  // namespace vantrel::cli
