#pragma once
// PoE class values: a class number 0 to 8, a dual-signature class ("1d" to "5d"), or no class.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

struct PdClass {
    int number = 0;
    bool dual = false;  // a dual-signature label such as "5d"

    constexpr PdClass() = default;
    constexpr PdClass(int n, bool dual_signature = false) : number(n), dual(dual_signature) {}  // NOLINT: 4 reads as class 4

    // "5" or "5d".
    std::string label() const { return std::to_string(number) + (dual ? "d" : ""); }

    friend constexpr auto operator<=>(const PdClass&, const PdClass&) = default;
};

// A class, or no class (std::nullopt).
using ClassValue = std::optional<PdClass>;

// `5_d` is the dual-signature class "5d".
constexpr PdClass operator""_d(unsigned long long n) { return PdClass(static_cast<int>(n), true); }

// The label of a class value, "-" for no class.
inline std::string to_string(const ClassValue& c) { return c ? c->label() : std::string("-"); }

}  // namespace vantrel
