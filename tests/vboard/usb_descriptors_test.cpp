// The USB identity the gadget gives each bridge model: the report descriptor must declare every
// report the model answers, at a length the host can take it in, or the kernel's HID core drops it.

#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "vboard/usb_descriptors.hpp"
#include "vboard/usb_scenario.hpp"

namespace {

using namespace vantrel::vboard;
using gadget::ReportType;

// Reads a report descriptor back into (type, ID) -> length with the ID, as the HID core parses it.
std::map<std::pair<ReportType, int>, int> parse(const std::vector<std::uint8_t>& d) {
    std::map<std::pair<ReportType, int>, int> out;
    int id = 0;
    int count = 0;
    int size = 0;
    for (std::size_t i = 0; i < d.size();) {
        const std::uint8_t prefix = d[i];
        const int n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        int value = 0;
        for (int k = 0; k < n; ++k) value |= d[i + 1 + k] << (8 * k);
        switch (prefix & 0xFC) {
        case 0x84: id = value; break;
        case 0x94: count = value; break;
        case 0x74: size = value; break;
        case 0x80: out[{ReportType::Input, id}] = 1 + count * size / 8; break;
        case 0x90: out[{ReportType::Output, id}] = 1 + count * size / 8; break;
        case 0xB0: out[{ReportType::Feature, id}] = 1 + count * size / 8; break;
        default: break;
        }
        i += 1 + n;
    }
    return out;
}

TEST(UsbDescriptors, DeclareEveryFeatureReportTheModelsAnswerAtItsLength) {
    const auto scenario = parse_usb_scenario(R"({"chips": [{"model": "PX8814", "address": 32}],
        "usb": [{"bridge": "FT260", "serial": "FT0001"}, {"bridge": "CP2112", "serial": "CP0001"}]})", "test");
    VirtualUsb usb(scenario);
    for (const auto& [serial, kind] : {std::pair{"FT0001", "FT260"}, std::pair{"CP0001", "CP2112"}}) {
        SCOPED_TRACE(kind);
        const auto declared = parse(gadget::report_descriptor(gadget::bridge_reports(kind)));
        auto& model = usb.find(serial)->model();
        int answered = 0;
        for (int id = 1; id < 256; ++id) {
            std::vector<std::uint8_t> buffer(64, 0);
            buffer[0] = static_cast<std::uint8_t>(id);
            const int got = model.get_feature_report(buffer.data(), buffer.size());
            if (got <= 0) continue;
            ++answered;
            const auto it = declared.find({ReportType::Feature, id});
            ASSERT_NE(it, declared.end()) << "feature report 0x" << std::hex << id << " is not declared";
            EXPECT_EQ(it->second, got) << "feature report 0x" << std::hex << id;
        }
        EXPECT_GE(answered, 4);
    }
}

TEST(UsbDescriptors, ReadBackAsDeclaredAndTheFunctionFsBlocksGiveTheirLength) {
    for (const char* kind : {"FT260", "CP2112"}) {
        SCOPED_TRACE(kind);
        const auto reports = gadget::bridge_reports(kind);
        std::map<std::pair<ReportType, int>, int> expected;
        for (const auto& r : reports) expected[{r.type, r.id}] = r.length;
        const auto descriptor = gadget::report_descriptor(reports);
        EXPECT_EQ(parse(descriptor), expected);
        // The interrupt reports the bridges send and take travel in 64-byte packets.
        for (const auto& r : reports) {
            if (r.type != ReportType::Feature) {
                EXPECT_LE(r.length, 64);
            }
        }
        const auto block = gadget::functionfs_descriptors(descriptor.size());
        const std::uint32_t length = block[4] | (block[5] << 8) | (block[6] << 16) | (static_cast<std::uint32_t>(block[7]) << 24);
        EXPECT_EQ(length, block.size());
        // The HID descriptor names the report descriptor's length for the host to ask for.
        const auto hid = gadget::hid_descriptor(descriptor.size());
        EXPECT_EQ(hid[7] | (hid[8] << 8), static_cast<int>(descriptor.size()));
    }
    EXPECT_TRUE(gadget::bridge_reports("CH341").empty());
}

TEST(UsbDescriptors, ACp2112OfVersionOneReportsItAndOnlyACp2112TakesAVersion) {
    const auto scenario = parse_usb_scenario(R"({"chips": [{"model": "PX8814", "address": 32}],
        "usb": [{"bridge": "CP2112", "serial": "CP0001", "version": 1}, {"bridge": "CP2112", "serial": "CP0002"}]})",
                                             "test");
    VirtualUsb usb(scenario);
    for (const auto& [serial, version] : {std::pair{"CP0001", 1}, std::pair{"CP0002", 2}}) {
        std::uint8_t report[3] = {0x05, 0, 0};
        ASSERT_EQ(usb.find(serial)->model().get_feature_report(report, sizeof report), 3);
        EXPECT_EQ(report[2], version) << serial;
    }
    const std::pair<const char*, const char*> refused[] = {
        {R"({"bridge": "FT260", "serial": "FT0001", "version": 1})", "the FT260 has a fixed version"},
        {R"({"bridge": "CP2112", "serial": "CP0001", "version": 3})", "expected a CP2112 version, 1 or 2"},
    };
    for (const auto& [bridge, message] : refused) {
        try {
            parse_usb_scenario(std::string(R"({"chips": [{"model": "PX8814", "address": 32}], "usb": [)") + bridge + "]}",
                               "test");
            ADD_FAILURE() << bridge << " was taken";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
