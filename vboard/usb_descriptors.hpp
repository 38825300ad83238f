#pragma once
// What a bridge shows the USB host when the virtual board runs as a USB device: its report
// descriptor (one vendor collection declaring every report the bridge speaks, with its length) and
// the FunctionFS descriptor and string blocks of its one HID interface.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::vboard::gadget {

enum class ReportType : std::uint8_t { Input = 1, Output = 2, Feature = 3 };

// One report of a bridge: its ID and its length with the ID.
struct ReportInfo {
    ReportType type;
    std::uint8_t id;
    int length;
};

// The reports of "CP2112" or "FT260" (an empty list for any other kind).
std::vector<ReportInfo> bridge_reports(const std::string& bridge);

// A HID report descriptor declaring `reports` in one vendor-defined application collection.
std::vector<std::uint8_t> report_descriptor(const std::vector<ReportInfo>& reports);

// The HID class descriptor for a report descriptor of `report_descriptor_length` bytes.
std::vector<std::uint8_t> hid_descriptor(std::size_t report_descriptor_length);

// FunctionFS's descriptor block (v2; full and high speed): one HID interface, an interrupt IN and an
// interrupt OUT endpoint of 64 bytes polled every millisecond, so ep1 is IN and ep2 is OUT.
std::vector<std::uint8_t> functionfs_descriptors(std::size_t report_descriptor_length);

// FunctionFS's string block: the interface's name in US English.
std::vector<std::uint8_t> functionfs_strings(const std::string& interface_name);

}  // namespace vantrel::vboard::gadget
