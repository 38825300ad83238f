// The flash programming registers and the bootloader.
//
// The chip keeps the bytes it receives after an erase. When flashing ends, it boots the image and
// reports, as its firmware revision and micro version, the image's last two bytes (second to last:
// FIRMWARE_REVISION, last: FIRMWARE_MICRO_VERSION). An image shorter than two bytes does not boot:
// the chip stays in its bootloader, also across resets, until a complete image is flashed.

#include "vboard/board.hpp"
#include "vboard/chip.hpp"
#include "vboard/chip_regs.hpp"

namespace vantrel::vboard {

namespace {

constexpr std::size_t kFlashSize = 0x10000;  // 16-bit flash addresses

}  // namespace

std::uint8_t Chip::read_flash_reg(int reg) const {
    switch (reg) {
        case px::FLASH_ERASE_KEY: return erase_key_;
        case px::FLASH_CONTROL: return bootloader_ ? px::FLASH_START : 0;
        case px::FLASH_DATA: return 0;
        case px::FLASH_ADDRESS_LSB: return flash_address_lsb_;
        case px::FLASH_ADDRESS_MSB: return flash_address_msb_;
        default: return 0;
    }
}

void Chip::write_flash_reg(int reg, std::uint8_t value, double t) {
    const auto start_address = static_cast<std::uint16_t>(flash_address_lsb_ | (flash_address_msb_ << 8));
    switch (reg) {
        case px::FLASH_ERASE_KEY: erase_key_ = value; return;
        case px::FLASH_ADDRESS_LSB: flash_address_lsb_ = value; return;
        case px::FLASH_ADDRESS_MSB: flash_address_msb_ = value; return;
        case px::FLASH_DATA:
            // Flash takes data only after an erase, in the bootloader.
            if (bootloader_ && erased_ && flash_pointer_ < kFlashSize) {
                if (flash_.size() <= flash_pointer_) flash_.resize(flash_pointer_ + 1u, 0xFF);
                flash_[flash_pointer_++] = value;
            }
            return;
        case px::FLASH_CONTROL: break;
        default: return;
    }
    if (value & px::FLASH_START) {
        if (!bootloader_) {
            // The application hands over to the bootloader: every port goes dark.
            for (int q = 0; q < num_quads(); ++q) {
                for (int n = 0; n < 4; ++n) power_off(q, n, t, -1.0);
            }
            for (int q = 0; q < num_quads(); ++q) {
                for (int n = 0; n < 4; ++n) stop_probe(q, n);
            }
            bootloader_ = true;
        } else if (erase_key_ == px::FLASH_KEY) {
            flash_.clear();
            erased_ = true;
            app_valid_ = false;
            erase_key_ = 0;
        }
        if (value & px::FLASH_CLEAR_POINTER) flash_pointer_ = start_address;
        return;
    }
    if (value & px::FLASH_END) {
        if (!bootloader_) return;
        if (erased_) {
            erased_ = false;
            if (flash_.size() >= 2) {
                firmware_revision_ = flash_[flash_.size() - 2];
                firmware_micro_ = flash_.back();
                app_valid_ = true;
            }
        }
        reset(t);
        return;
    }
    if (value & px::FLASH_RESET_CPU) {
        reset(t);
        return;
    }
    if (value & px::FLASH_CLEAR_POINTER) flash_pointer_ = start_address;
}

}  // namespace vantrel::vboard
