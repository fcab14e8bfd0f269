// The report lengths a HID device declares, counted as Windows counts them in HIDP_CAPS
// (InputReportByteLength, OutputReportByteLength): the longest report of each kind, in bytes,
// with the report ID byte in front, which Windows counts also for a device that uses no IDs.
// The update needs 63-byte output and 3-byte input reports; a unit that declares others
// cannot take it (Windows refuses a write or read of any other length).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace lumo {

struct ReportLengths {
    unsigned input = 0;
    unsigned output = 0;

    friend bool operator==(const ReportLengths&, const ReportLengths&) = default;
};

// The lengths a report descriptor declares; empty when the descriptor is cut short or is not
// one (a main item outside any collection, an end without its collection, an unbalanced pop).
std::optional<ReportLengths> ReportLengthsOf(std::span<const std::uint8_t> descriptor);

// Whether reports of these lengths carry the update's reports and its reply.
bool CarriesTheUpdate(const ReportLengths& lengths);

}  // namespace lumo
