#pragma once
// Powered devices (PDs) for the virtual board: a detection signature, a class (single signature
// 0 to 8, or dual signature with a class per pairset), a power draw and an optional autoclass power.
//
// A PD sits on one port (one pairset) unless it takes 4-pair power: classes 5 to 8, every
// dual-signature PD, and a PD said to have four pairs sit on a port pair, and both ports of the pair
// see it, as the two pairsets of one jack do.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::vboard {

// The detection signature a PD shows between its pairs.
struct Signature {
    double ohms = 25000.0;
    double farads = 100e-9;

    static Signature valid();          // 25 kOhm, 100 nF
    static Signature low();            // 12 kOhm: too low
    static Signature high();           // 40 kOhm: too high
    static Signature open();           // nothing answers
    static Signature short_circuit();  // 0 Ohm
    // "valid", "low", "high", "open" or "short"; a ValueError for anything else.
    static Signature named(std::string_view name);
};

class Pd {
public:
    // A single-signature PD of class 0 to 8 drawing `watts` once powered.
    static Pd single(int pd_class, double watts);
    // A dual-signature PD with class 0 to 5 on each pairset ("3d" on both, or 3 and 1).
    static Pd dual(int pd_class, double watts);
    static Pd dual(int class_a, int class_b, double watts);
    // "0" to "8", or "0d" to "5d" for a dual-signature PD.
    static Pd from_label(std::string_view label, double watts);

    Pd& with_signature(const Signature& s);
    Pd& with_four_pairs(bool four = true);
    Pd& with_power(double watts);
    // The power the chip's autoclass measurement finds (watts, 0 to 63.5).
    Pd& with_autoclass(double watts);
    // A PD whose class current is out of range: classification reports over-current.
    Pd& with_class_fault(bool fault = true);

    bool dual_signature() const { return dual_; }
    // The class the PD shows on pairset 0 (the even port of a pair) or 1.
    int pairset_class(int pairset) const { return classes_[pairset == 0 ? 0 : 1]; }
    int pd_class() const { return classes_[0]; }
    bool takes_four_pairs() const { return dual_ || four_pair_ || classes_[0] >= 5; }
    double power() const { return watts_; }
    const std::optional<double>& autoclass_power() const { return autoclass_; }
    const Signature& signature() const { return signature_; }
    bool class_fault() const { return class_fault_; }

    // "4", "5d", "3d/1d".
    std::string label() const;

private:
    Pd() = default;

    std::array<int, 2> classes_{0, 0};
    bool dual_ = false;
    bool four_pair_ = false;
    bool class_fault_ = false;
    double watts_ = 0.0;
    std::optional<double> autoclass_;
    Signature signature_;
};

}  // namespace vantrel::vboard
