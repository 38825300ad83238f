#include "output.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include <vantrel/bootloader.hpp>

namespace vantrel::cli {

void print_error(std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", message);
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
