#pragma once
// The test rig: bridge models in this test program, reached through our CP2112 libraries and a
// stand-in hidapi library that forwards to them. The environment is set while the program starts,
// before anything loads hidapi or the CP2112 libraries (both load once per process):
//   VANTREL_HIDAPI   the rig's hidapi library (unless already set: a child run on the virtual board)
//   VANTREL_SLAB_DIR the build's bin directory, where our CP2112 libraries are built.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vboard/cp2112_model.hpp>
#include <vboard/ft260_model.hpp>
#include <vboard/sim_bus.hpp>
#include <vboard/usb_hid.hpp>

// EXPECT_THROW with a check of the message.
#define EXPECT_THROW_MSG(statement, type, message)            \
    do {                                                      \
        try {                                                 \
            statement;                                        \
            ADD_FAILURE() << "no exception from " #statement; \
        } catch (const type& e) {                             \
            EXPECT_EQ(std::string(e.what()), message);        \
        }                                                     \
    } while (false)

namespace vantrel::testing {

// The bridges the rig shows on its USB, in the order they were added.
class UsbRig {
public:
    // The rig, its functions installed in the rig library.
    static UsbRig& get();

    void clear();
    std::shared_ptr<vboard::Cp2112Model> add_cp2112(std::shared_ptr<vboard::I2cTarget> target,
                                                    const std::string& serial = "CP0001",
                                                    int product_id = vboard::Cp2112Model::kStandardProductId);
    std::shared_ptr<vboard::Ft260Model> add_ft260(std::shared_ptr<vboard::I2cTarget> target,
                                                  const std::string& serial = "FT0001");
    std::vector<std::shared_ptr<vboard::UsbAttachment>> attached();

private:
    UsbRig();
    std::mutex mutex_;
    std::vector<std::shared_ptr<vboard::UsbAttachment>> attached_;
};

// Register files that also count the chip lines the bridge drives and show an INTb level.
class LineTarget : public vboard::RegisterFiles {
public:
    bool read(int address, int reg, std::uint8_t* out, std::size_t count) override;
    bool write(int address, int reg, const std::uint8_t* data, std::size_t count) override;
    void reset_pulse(double /*seconds*/) override { ++resets; }
    void toggle_oss() override { ++oss_toggles; }
    bool interrupt_active() override { return interrupt; }

    bool interrupt = false;
    int resets = 0;
    int oss_toggles = 0;
    int transfers = 0;
};

// A test with an empty rig before and after it.
class RigTest : public ::testing::Test {
protected:
    void SetUp() override { UsbRig::get().clear(); }
    void TearDown() override { UsbRig::get().clear(); }
    UsbRig& rig() { return UsbRig::get(); }
};

// The bytes of the output reports with this ID, each cut to `length`.
std::vector<std::vector<std::uint8_t>> sent(const vboard::Cp2112Model& model, std::uint8_t report_id,
                                            std::size_t length);

}  // namespace vantrel::testing
