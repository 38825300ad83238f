#include "output.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <system_error>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vantrel/bootloader.hpp>
#include <vantrel/errors.hpp>

namespace vantrel::cli {

namespace {

bool g_json_errors = false;

}  // namespace

void set_json_errors(bool on) { g_json_errors = on; }
bool json_errors() { return g_json_errors; }

std::string_view error_kind(const std::exception& error) {
    // Most derived first: every library error is also a vantrel::Error.
    if (dynamic_cast<const UsageError*>(&error) != nullptr) return "usage";
    if (dynamic_cast<const ValueError*>(&error) != nullptr) return "value";
    if (dynamic_cast<const TypeError*>(&error) != nullptr) return "type";
    if (dynamic_cast<const NAKError*>(&error) != nullptr) return "nak";
    if (dynamic_cast<const TimeoutError*>(&error) != nullptr) return "timeout";
    if (dynamic_cast<const ConnectionError*>(&error) != nullptr) return "connection";
    if (dynamic_cast<const HidSmbusError*>(&error) != nullptr) return "hid_smbus";
    if (dynamic_cast<const AttributeError*>(&error) != nullptr) return "attribute";
    if (dynamic_cast<const LookupError*>(&error) != nullptr) return "lookup";
    if (dynamic_cast<const RuntimeError*>(&error) != nullptr) return "runtime";
    if (dynamic_cast<const std::system_error*>(&error) != nullptr) return "output";
    return "error";
}

void print_error(std::string_view message, std::string_view kind) {
    std::fflush(stdout);
    if (g_json_errors) {
        // Replaced, not refused: a message may quote bytes from a file or a bridge.
        const nlohmann::json line = {{"error", std::string(message)}, {"kind", std::string(kind)}};
        fmt::print(stderr, "{}\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    fmt::print(stderr, "Error: {}\n", message);
}

void print_error(std::string_view message) {
    // Called from a handler, the error being handled gives the kind.
    std::string_view kind = "error";
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            kind = error_kind(e);
        } catch (...) {
        }
    }
    print_error(message, kind);
}

namespace {

// The reason a stream failed: errno of the failing call, or that of the write before it, which
// stdio does not keep; EIO when neither says.
std::string failure_reason(int now, int before) {
    const int reason = now != 0 ? now : before != 0 ? before : EIO;
    return std::strerror(reason);
}

}  // namespace

RecordFile::RecordFile(const std::string& path) : path_(path) {
    if (path == "-") {
        file_ = stdout;
        return;
    }
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) throw RuntimeError(fmt::format("cannot open {} for writing: {}", path, std::strerror(errno)));
}

RecordFile::~RecordFile() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

void RecordFile::write(std::string_view text) {
    if (file_ == stdout) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        flush_standard_output();
        return;
    }
    const int before = errno;
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    if (written && std::fflush(file_) == 0 && std::ferror(file_) == 0) return;
    throw RuntimeError(fmt::format("cannot write to {}: {}", path_, failure_reason(errno, before)));
}

void RecordFile::close() {
    if (file_ == nullptr || file_ == stdout) return;
    std::FILE* file = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) throw RuntimeError(fmt::format("cannot write to {}: {}", path_, failure_reason(errno, 0)));
}

void check_in_model(std::string_view kind, int value, const std::vector<int>& valid, std::string_view model) {
    if (std::find(valid.begin(), valid.end(), value) != valid.end()) return;
    bool contiguous = !valid.empty();
    for (std::size_t i = 1; i < valid.size(); ++i) contiguous = contiguous && valid[i] == valid[i - 1] + 1;
    const std::string which = contiguous ? fmt::format("{} to {}", valid.front(), valid.back())
                                         : fmt::format("{}", fmt::join(valid, ", "));
    throw ValueError(fmt::format("Invalid {}: {} (the {} has {}s {})", kind, value, model, kind, which));
}

std::string Table::render() const {
    std::vector<std::size_t> widths(header_.size(), 0);
    auto measure = [&widths](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    };
    measure(header_);
    for (const auto& row : rows_) measure(row);
    std::string out;
    auto line = [&](const std::vector<std::string>& row) {
        std::string text;
        for (std::size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size()) text.append(widths[i] - row[i].size() + 2, ' ');
        }
        out += text + "\n";
    };
    line(header_);
    for (const auto& row : rows_) line(row);
    return out;
}

void print_json(const nlohmann::json& document) { fmt::print("{}\n", document.dump(2)); }

std::string text_or_hex(std::optional<std::string_view> text, int value) {
    return text ? std::string(*text) : fmt::format("0x{:x}", value);
}

nlohmann::json text_or_null(std::optional<std::string_view> text) {
    return text ? nlohmann::json(std::string(*text)) : nlohmann::json(nullptr);
}

std::optional<long long> parse_number(std::string_view text) { return parse_image_integer(text); }

std::optional<double> parse_real(std::string_view text) {
    const std::string s(text);
    if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) != 0) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace vantrel::cli
