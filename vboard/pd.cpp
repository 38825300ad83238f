/*
 * Builds the powered-device values that a virtual board plugs into its ports, with the range
 * checks done here. A Pd starts from single(), dual() or from_label(), which check class and watts
 * before an object exists, and the with_ methods then adjust it and return the same object so that
 * calls chain. A value out of range leaves as a ValueError, thrown before the field is changed.
 */
#include "vboard/pd.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <vantrel/errors.hpp>

namespace vantrel::vboard {

namespace {

// Zero watts passes. The isfinite test comes first because NaN compares false with everything and
// would slip past `watts < 0.0`.
void check_watts(double watts, const char* what) {
    if (!std::isfinite(watts) || watts < 0.0) {
        throw ValueError(fmt::format("Invalid {}: {} (watts must be 0 or more)", what, watts));
    }
}

}  // namespace

Signature Signature::valid() { return {25000.0, 100e-9}; }
Signature Signature::low() { return {12000.0, 100e-9}; }
Signature Signature::high() { return {40000.0, 100e-9}; }
// Infinite resistance stands for no answer, and with_signature() accepts it, since that refuses
// only NaN and negative ohms.
Signature Signature::open() { return {std::numeric_limits<double>::infinity(), 0.0}; }
Signature Signature::short_circuit() { return {0.0, 0.0}; }

Signature Signature::named(std::string_view name) {
    if (name == "valid") return valid();
    if (name == "low") return low();
    if (name == "high") return high();
    if (name == "open") return open();
    if (name == "short") return short_circuit();
    throw ValueError(fmt::format("Invalid signature: \"{}\" (expecting valid, low, high, open or short)", name));
}

Pd Pd::single(int pd_class, double watts) {
    if (pd_class < 0 || pd_class > 8) throw ValueError(fmt::format("Invalid PD class: {} (0 to 8)", pd_class));
    check_watts(watts, "PD power");
    Pd pd;
    // Both pairsets get the same class, so pairset_class() answers for either one without asking
    // whether the PD is dual.
    pd.classes_ = {pd_class, pd_class};
    pd.watts_ = watts;
    return pd;
}

Pd Pd::dual(int pd_class, double watts) { return dual(pd_class, pd_class, watts); }

Pd Pd::dual(int class_a, int class_b, double watts) {
    for (int c : {class_a, class_b}) {
        if (c < 0 || c > 5) throw ValueError(fmt::format("Invalid dual-signature class: {} (0 to 5)", c));
    }
    check_watts(watts, "PD power");
    Pd pd;
    pd.classes_ = {class_a, class_b};
    pd.dual_ = true;
    pd.watts_ = watts;
    return pd;
}

Pd Pd::from_label(std::string_view label, double watts) {
    // "5d" gives dual_sig and the digits "5", hence dual(5, watts), while "5" gives single(5,
    // watts). A lone "d" leaves no digits and is refused below, as is "12" with its two.
    const bool dual_sig = !label.empty() && (label.back() == 'd' || label.back() == 'D');
    const std::string_view digits = dual_sig ? label.substr(0, label.size() - 1) : label;
    if (digits.size() != 1 || !std::isdigit(static_cast<unsigned char>(digits[0]))) {
        throw ValueError(fmt::format("Invalid PD class: \"{}\" (0 to 8, or 0d to 5d)", label));
    }
    const int n = digits[0] - '0';
    if (dual_sig) {
        if (n > 5) throw ValueError(fmt::format("Invalid PD class: \"{}\" (0 to 8, or 0d to 5d)", label));
        return dual(n, watts);
    }
    if (n > 8) throw ValueError(fmt::format("Invalid PD class: \"{}\" (0 to 8, or 0d to 5d)", label));
    return single(n, watts);
}

Pd& Pd::with_signature(const Signature& s) {
    if (std::isnan(s.ohms) || s.ohms < 0.0 || !std::isfinite(s.farads) || s.farads < 0.0) {
        throw ValueError(fmt::format("Invalid signature: {} Ohm, {} F", s.ohms, s.farads));
    }
    signature_ = s;
    return *this;
}

Pd& Pd::with_four_pairs(bool four) {
    four_pair_ = four;
    return *this;
}

Pd& Pd::with_power(double watts) {
    check_watts(watts, "PD power");
    watts_ = watts;
    return *this;
}

Pd& Pd::with_autoclass(double watts) {
    check_watts(watts, "autoclass power");
    // The limit applies to autoclass only; the draw in watts_ has no upper bound here.
    if (watts > 63.5) throw ValueError(fmt::format("Invalid autoclass power: {} (at most 63.5 W)", watts));
    autoclass_ = watts;
    return *this;
}

Pd& Pd::with_class_fault(bool fault) {
    class_fault_ = fault;
    return *this;
}

std::string Pd::label() const {
    if (!dual_) return std::to_string(classes_[0]);
    if (classes_[0] == classes_[1]) return fmt::format("{}d", classes_[0]);
    return fmt::format("{}d/{}d", classes_[0], classes_[1]);
}

}  // namespace vantrel::vboard
