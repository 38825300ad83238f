#pragma once
// A chip of any model on SimBus register files, with helpers to state expected transfers and to
// capture what an operation prints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/px8812.hpp>
#include <vantrel/px8813.hpp>
#include <vantrel/px8814.hpp>
#include <vboard/sim_bus.hpp>

namespace vantrel::testing_driver {

using vboard::SimBus;
using vboard::Transfer;
using Op = Transfer::Op;

enum class Model { PX8814, PX8813, PX8812 };

inline const char* model_name(Model m) {
    switch (m) {
        case Model::PX8814: return "PX8814";
        case Model::PX8813: return "PX8813";
        case Model::PX8812: return "PX8812";
    }
    return "?";
}

inline std::string PrintToString(Model m) { return model_name(m); }
inline void PrintTo(Model m, std::ostream* os) { *os << model_name(m); }

// The definitions set a model's class binds.
inline const DefinitionsSet& defs_of(Model m) {
    switch (m) {
        case Model::PX8813: return px8813_defs();
        case Model::PX8812: return px8812_defs();
        default: return px8814_defs();
    }
}

// Test names by model ("Models/Events.X/PX8813").
inline std::string model_param_name(const ::testing::TestParamInfo<Model>& p) { return model_name(p.param); }

inline constexpr Model kAllModels[] = {Model::PX8814, Model::PX8813, Model::PX8812};

// Marks each bus write in standard output, so a test sees whether a printed line came before it.
class MarkingBus : public SimBus {
public:
    int Write(int slave_address, int register_address, int data) override {
        std::fputs("<write>\n", stdout);
        return SimBus::Write(slave_address, register_address, data);
    }
};

inline Transfer R(int address, int reg, int value) {
    return {Op::Read, address, reg, {static_cast<std::uint8_t>(value)}};
}
inline Transfer R16(int address, int reg, int low, int high) {
    return {Op::Read16, address, reg, {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(high)}};
}
inline Transfer W(int address, int reg, int value) {
    return {Op::Write, address, reg, {static_cast<std::uint8_t>(value)}};
}

inline std::string describe(const std::vector<Transfer>& log) {
    std::string out;
    for (const auto& t : log) out += vboard::to_string(t) + "\n";
    return out.empty() ? "(no transfers)\n" : out;
}

// The chip at 0x20 (or `address`) with a register file for each quad the model has: a transfer to
// a quad the model lacks is not acknowledged.
template <typename BusT = SimBus>
struct Board {
    explicit Board(Model m = Model::PX8814, int address = 0x20) : model(m) {
        auto owned = std::make_unique<BusT>();
        bus = owned.get();
        bus->files().add(0x20);
        if (m != Model::PX8812) bus->files().add(0x21);
        switch (m) {
            case Model::PX8814: chip = std::make_unique<PX8814>(address, std::move(owned)); break;
            case Model::PX8813: chip = std::make_unique<PX8813>(address, std::move(owned)); break;
            case Model::PX8812: chip = std::make_unique<PX8812>(address, std::move(owned)); break;
        }
    }

    // The register `r` of quad `quad`'s file.
    std::uint8_t& reg(int quad, int r) { return bus->files().at(0x20 + quad)[static_cast<std::size_t>(r)]; }
    const std::vector<Transfer>& log() const { return bus->log(); }
    int quad() const { return chip->get_quad(); }
    PX8814& px8814() { return dynamic_cast<PX8814&>(*chip); }

    Model model;
    BusT* bus = nullptr;
    std::unique_ptr<PSE> chip;
};

#define EXPECT_TRANSFERS(board, ...)                                                          \
    EXPECT_EQ((board).log(), (std::vector<::vantrel::vboard::Transfer>{__VA_ARGS__}))        \
        << "transfers were:\n"                                                                \
        << ::vantrel::testing_driver::describe((board).log())

// Runs `call` and returns what it printed.
inline std::string printed(const std::function<void()>& call) {
    ::testing::internal::CaptureStdout();
    try {
        call();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

// A call that must fail with `Kind` and exactly `message`.
template <typename Kind = ValueError>
::testing::AssertionResult fails_with(const std::function<void()>& call, const std::string& message) {
    try {
        call();
    } catch (const Kind& e) {
        if (message == e.what()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "message was \"" << e.what() << "\", expected \"" << message << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other error: " << e.what();
    }
    return ::testing::AssertionFailure() << "no error, expected \"" << message << "\"";
}

// A case of "refused before any transfer": the operation, the models it applies to and the message.
struct Refusal {
    const char* what;
    std::function<void(PSE&)> call;
    std::string message;
};

inline void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

}  // namespace vantrel::testing_driver
