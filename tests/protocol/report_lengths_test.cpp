#include "protocol/report_lengths.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

namespace lumo {

std::ostream& operator<<(std::ostream& out, const ReportLengths& l) {
    return out << "{in " << l.input << ", out " << l.output << "}";
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// A vendor collection with report ID 1: `in` and `out` bytes of data each.
Bytes Vendor(std::uint8_t in, std::uint8_t out) {
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF,
            0x00, 0x75, 0x08, 0x09, 0x02, 0x95, in,   0x81, 0x02, 0x09, 0x03, 0x95, out,
            0x91, 0x02, 0xC0};
}

struct Case {
    const char* name;
    Bytes descriptor;
    std::optional<ReportLengths> lengths;
    bool carries = false;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class ReportLengthsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReportLengthsTest, AsWindowsCountsThem) {
    const Case& c = GetParam();
    const std::optional<ReportLengths> got = ReportLengthsOf(c.descriptor);
    EXPECT_EQ(got, c.lengths);
    if (got) {
        EXPECT_EQ(CarriesTheUpdate(*got), c.carries);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReportLengthsTest,
    ::testing::Values(
        Case{"the_unit", Vendor(2, 62), ReportLengths{3, 63}, true},
        Case{"shorter_output", Vendor(2, 32), ReportLengths{3, 33}, false},
        Case{"longer_input", Vendor(63, 62), ReportLengths{64, 63}, false},
        // No report ID: Windows still counts a zero ID byte in front.
        Case{"no_report_id",
             {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02,
              0x95, 0x3E, 0x91, 0x02, 0xC0},
             ReportLengths{3, 63}, true},
        // Two reports: the longest of each kind counts.
        Case{"two_report_ids",
             {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x85, 0x01, 0x95, 0x02,
              0x81, 0x02, 0x95, 0x3E, 0x91, 0x02, 0x85, 0x02, 0x95, 0x07, 0x81, 0x02, 0xC0},
             ReportLengths{8, 63}, false},
        // Bits round up to whole bytes; items of one report add up.
        Case{"bits_round_up",
             {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x05, 0x91, 0x02, 0x75,
              0x03, 0x95, 0x01, 0x91, 0x01, 0xC0},
             ReportLengths{0, 2}, false},
        // Push keeps the report size and count; pop brings them back.
        Case{"push_pop",
             {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x3E,
              0xA4, 0x95, 0x02, 0x81, 0x02, 0xB4, 0x91, 0x02, 0xC0},
             ReportLengths{3, 63}, true},
        // A long item is stepped over whole.
        Case{"long_item",
             {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85,
              0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0x95, 0x3E, 0x91, 0x02, 0xC0},
             ReportLengths{3, 63}, true},
        Case{"cut_short", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x95}, std::nullopt},
        Case{"collection_not_ended",
             {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02},
             std::nullopt},
        Case{"end_without_collection", {0xC0}, std::nullopt},
        Case{"pop_without_push", {0xB4}, std::nullopt},
        Case{"data_outside_collection", {0x75, 0x08, 0x95, 0x3E, 0x91, 0x02}, std::nullopt},
        Case{"empty", {}, ReportLengths{0, 0}, false}));

}  // namespace
}  // namespace lumo
