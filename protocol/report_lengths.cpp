/*
 * Measures a HID report descriptor the way HIDP_CAPS does, then checks the result against the
 * update's report sizes. ReportLengthsOf walks the items once. It keeps the current globals, with
 * a Push/Pop stack, and the collection depth, and adds each Input or Output item's size times
 * count to the bits of its report ID. After the walk, each ID's total becomes bytes plus one ID
 * byte, and the longest of each kind is kept.
 */
#include "protocol/report_lengths.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

#include "protocol/update_report.h"

namespace lumo {

namespace {

// Item types and the tags this reading needs (HID 1.11, 6.2.2).
constexpr unsigned kMain = 0;
constexpr unsigned kGlobal = 1;
constexpr unsigned kInput = 0x8;
constexpr unsigned kOutput = 0x9;
constexpr unsigned kCollection = 0xA;
constexpr unsigned kEndCollection = 0xC;
constexpr unsigned kReportSize = 0x7;
constexpr unsigned kReportId = 0x8;
constexpr unsigned kReportCount = 0x9;
constexpr unsigned kPush = 0xA;
constexpr unsigned kPop = 0xB;
constexpr std::uint8_t kLongItem = 0xFE;

// Only the three globals that set a report's length are kept, and every other global item is read
// and dropped. ID 0 stands for a descriptor with no Report ID item, whose reports all add up under
// that key.
struct Globals {
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint32_t report_id = 0;
};

// Bits of input and output data per report ID.
struct ReportBits {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
};

// Whole bytes for the bits, plus the ID byte, capped at 0xFFFF. For example, 496 bits give 62
// bytes and 63 with the ID, and 16 bits give 3.
unsigned BytesWithId(std::uint64_t bits) {
    return static_cast<unsigned>(std::min<std::uint64_t>((bits + 7) / 8 + 1, 0xFFFF));
}

}  // namespace

std::optional<ReportLengths> ReportLengthsOf(std::span<const std::uint8_t> descriptor) {
    Globals globals;
    std::vector<Globals> pushed;
    std::map<std::uint32_t, ReportBits> reports;
    int depth = 0;

    std::size_t at = 0;
    while (at < descriptor.size()) {
        const std::uint8_t prefix = descriptor[at];
        // A long item is prefix, data size, tag and data, so it is stepped over whole and never
        // counted.
        if (prefix == kLongItem) {
            if (at + 1 >= descriptor.size()) return std::nullopt;
            at += 3 + descriptor[at + 1];  // prefix, size, tag, data
            if (at > descriptor.size()) return std::nullopt;
            continue;
        }
        // Size code 3 means four bytes, and data is little-endian. For example, 0x95 0x3F has size
        // 1, type (0x95 >> 2) & 3 = 1 (global) and tag 0x95 >> 4 = 9, so Report Count becomes 63.
        const std::size_t size = (prefix & 0x3) == 3 ? 4 : (prefix & 0x3);
        if (at + 1 + size > descriptor.size()) return std::nullopt;
        std::uint32_t data = 0;
        for (std::size_t i = 0; i < size; ++i)
            data |= static_cast<std::uint32_t>(descriptor[at + 1 + i]) << (8 * i);
        at += 1 + size;

        const unsigned type = (prefix >> 2) & 0x3;
        const unsigned tag = prefix >> 4;
        if (type == kMain) {
            if (tag == kCollection) {
                ++depth;
            } else if (tag == kEndCollection) {
                if (depth == 0) return std::nullopt;
                --depth;
            } else if (tag == kInput || tag == kOutput) {
                if (depth == 0) return std::nullopt;
                const std::uint64_t bits =
                    std::uint64_t{globals.report_size} * globals.report_count;
                ReportBits& report = reports[globals.report_id];
                (tag == kInput ? report.input : report.output) += bits;
            }
        } else if (type == kGlobal) {
            switch (tag) {
                case kReportSize: globals.report_size = data; break;
                case kReportCount: globals.report_count = data; break;
                case kReportId: globals.report_id = data; break;
                case kPush: pushed.push_back(globals); break;
                case kPop:
                    if (pushed.empty()) return std::nullopt;
                    globals = pushed.back();
                    pushed.pop_back();
                    break;
                default: break;
            }
        }
    }
    // Every opened collection must be closed for the lengths to count.
    if (depth != 0) return std::nullopt;

    // A kind with no report at all has length 0, as in HIDP_CAPS.
    ReportLengths lengths;
    for (const auto& [id, bits] : reports) {
        if (bits.input > 0) lengths.input = std::max(lengths.input, BytesWithId(bits.input));
        if (bits.output > 0) lengths.output = std::max(lengths.output, BytesWithId(bits.output));
    }
    return lengths;
}

bool CarriesTheUpdate(const ReportLengths& lengths) {
    return lengths.output == UPDATE_REPORT_SIZE && lengths.input == UPDATE_REPLY_SIZE;
}

}  // namespace lumo
