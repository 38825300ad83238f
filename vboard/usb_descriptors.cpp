#include "vboard/usb_descriptors.hpp"

#include <stdexcept>

namespace vantrel::vboard::gadget {
namespace {

void le16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    le16(out, value & 0xFFFF);
    le16(out, value >> 16);
}

void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

constexpr int kPacket = 64;
// FunctionFS's block headers (linux/usb/functionfs.h), spelt out so the descriptors build anywhere.
constexpr std::uint32_t kDescriptorsMagicV2 = 3;
constexpr std::uint32_t kStringsMagic = 2;
constexpr std::uint32_t kHasFullSpeed = 1;
constexpr std::uint32_t kHasHighSpeed = 2;  // every interrupt report travels in one full-speed packet

}  // namespace

std::vector<ReportInfo> bridge_reports(const std::string& bridge) {
    using T = ReportType;
    std::vector<ReportInfo> r;
    if (bridge == "CP2112") {
        // AN495: feature reports of their own lengths; every interrupt report is 64 bytes.
        r = {{T::Feature, 0x01, 2},  {T::Feature, 0x02, 5},  {T::Feature, 0x03, 2},  {T::Feature, 0x04, 3},
             {T::Feature, 0x05, 3},  {T::Feature, 0x06, 14}, {T::Feature, 0x20, 2},  {T::Feature, 0x21, 10},
             {T::Feature, 0x22, 64}, {T::Feature, 0x23, 64}, {T::Feature, 0x24, 64}};
        for (std::uint8_t id = 0x10; id <= 0x17; ++id) {
            r.push_back({T::Output, id, kPacket});
            if (id == 0x13 || id == 0x16) r.push_back({T::Input, id, kPacket});
        }
    } else if (bridge == "FT260") {
        // AN_394: the I2C reports 0xD0-0xDE carry 4, 8, ... 60 data bytes after a 4-byte header
        // (writes) or a 2-byte one (read data); declared at the packet's full length, as the chip does.
        r = {{T::Feature, 0xA0, 13}, {T::Feature, 0xA1, 25}, {T::Feature, 0xB0, 5}, {T::Feature, 0xC0, 5},
             {T::Output, 0xC2, 5}};
        for (int id = 0xD0; id <= 0xDE; ++id) {
            r.push_back({T::Input, static_cast<std::uint8_t>(id), kPacket});
            r.push_back({T::Output, static_cast<std::uint8_t>(id), kPacket});
        }
    }
    return r;
}

std::vector<std::uint8_t> report_descriptor(const std::vector<ReportInfo>& reports) {
    std::vector<std::uint8_t> d{
        0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
    };
    for (const ReportInfo& r : reports) {
        if (r.length < 2 || r.length > kPacket) throw std::invalid_argument("a report is 2 to 64 bytes long");
        const std::uint8_t main = r.type == ReportType::Input ? 0x81 : r.type == ReportType::Output ? 0x91 : 0xB1;
        d.insert(d.end(), {0x85, r.id,                                          // Report ID
                           0x95, static_cast<std::uint8_t>(r.length - 1),      // Report Count
                           0x09, 0x01,                                          // Usage (1)
                           main, 0x02});                                        // Data, Variable, Absolute
    }
    d.push_back(0xC0);  // End Collection
    return d;
}

std::vector<std::uint8_t> hid_descriptor(std::size_t report_descriptor_length) {
    std::vector<std::uint8_t> d{9, 0x21, 0x11, 0x01, 0x00, 1, 0x22};
    le16(d, static_cast<unsigned>(report_descriptor_length));
    return d;
}

std::vector<std::uint8_t> functionfs_descriptors(std::size_t report_descriptor_length) {
    std::vector<std::uint8_t> one_speed{9, 0x04, 0, 0, 2, 0x03, 0, 0, 1};  // interface 0: HID, two endpoints, string 1
    const auto hid = hid_descriptor(report_descriptor_length);
    one_speed.insert(one_speed.end(), hid.begin(), hid.end());
    for (std::uint8_t address : {std::uint8_t{0x81}, std::uint8_t{0x02}}) {
        one_speed.insert(one_speed.end(), {7, 0x05, address, 0x03});  // interrupt
        le16(one_speed, kPacket);
        one_speed.push_back(1);  // every frame at full speed; every microframe at high speed
    }
    std::vector<std::uint8_t> out;
    le32(out, kDescriptorsMagicV2);
    le32(out, 0);  // the length, filled in below
    le32(out, kHasFullSpeed | kHasHighSpeed);
    le32(out, 4);  // descriptors at full speed: interface, HID, two endpoints
    le32(out, 4);  // and at high speed
    out.insert(out.end(), one_speed.begin(), one_speed.end());
    out.insert(out.end(), one_speed.begin(), one_speed.end());
    put_le32(out, 4, static_cast<std::uint32_t>(out.size()));
    return out;
}

std::vector<std::uint8_t> functionfs_strings(const std::string& interface_name) {
    std::vector<std::uint8_t> out;
    le32(out, kStringsMagic);
    le32(out, 0);
    le32(out, 1);  // strings per language
    le32(out, 1);  // languages
    le16(out, 0x0409);
    out.insert(out.end(), interface_name.begin(), interface_name.end());
    out.push_back(0);
    put_le32(out, 4, static_cast<std::uint32_t>(out.size()));
    return out;
}

}  // namespace vantrel::vboard::gadget
