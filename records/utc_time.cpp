/*
 * Formats and reads the one UTC text form that records use, and turns --since values into it.
 * ParseDate checks the first ten characters as a calendar date, and ParseUtcMs builds on it for
 * the full 24-character time. SinceBound accepts either a date or a full time and always gives
 * back a full time. SinceDurationMs handles the relative form "90m", "8h" or "2d" apart.
 */
#include "records/utc_time.h"

#include <cstdio>

namespace lumo::records {

namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits starting at `at`, most significant first, so "2026" gives
// 2026. It returns false when the text is too short or holds a non-digit, and `value` may then
// hold a partial number.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Only the first ten characters are read, so longer text passes and callers check the rest.
// date.ok() rejects days the calendar lacks, such as 2026-02-30, that the digit checks let
// through.
std::optional<sys_days> ParseDate(std::string_view text) {
    int y = 0, m = 0, d = 0;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, y) ||
        !Digits(text, 5, 2, m) || !Digits(text, 8, 2, d)) {
        return std::nullopt;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(m)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date};
}

}  // namespace

std::string FormatUtc(system_clock::time_point time) {
    // Flooring to milliseconds and then to days keeps the time of day non-negative. Flooring never
    // rounds a time up into the next second.
    const auto ms = floor<milliseconds>(time);
    const auto date = floor<days>(ms);
    const year_month_day ymd{date};
    const hh_mm_ss clock{ms - date};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string NowUtc() { return FormatUtc(system_clock::now()); }

std::optional<std::int64_t> ParseUtcMs(std::string_view text) {
    const auto date = ParseDate(text);
    int h = 0, min = 0, s = 0, ms = 0;
    // The exact length of 24 pins every separator position. The range checks are needed because
    // Digits accepts any two digits, so "24" for the hour or "60" for the seconds is refused here.
    if (!date || text.size() != 24 || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != '.' || text[23] != 'Z' || !Digits(text, 11, 2, h) ||
        !Digits(text, 14, 2, min) || !Digits(text, 17, 2, s) || !Digits(text, 20, 3, ms) ||
        h > 23 || min > 59 || s > 59) {
        return std::nullopt;
    }
    const auto time = *date + hours{h} + minutes{min} + seconds{s} + milliseconds{ms};
    return duration_cast<milliseconds>(time.time_since_epoch()).count();
}

std::optional<std::string> SinceBound(std::string_view text) {
    // A bare date becomes the start of that day, so it compares as text against stored times. For
    // example, "2026-12-11" becomes "2026-12-11T00:00:00.000Z". A full time is returned as given.
    if (text.size() == 10 && ParseDate(text)) return std::string(text) + "T00:00:00.000Z";
    if (ParseUtcMs(text)) return std::string(text);
    return std::nullopt;
}

std::optional<std::int64_t> SinceDurationMs(std::string_view text) {
    // The length limit allows one to six digits before the unit letter. The largest count, 999999,
    // times a day's 86,400,000 ms still fits in int64.
    if (text.size() < 2 || text.size() > 7) return std::nullopt;
    std::int64_t count = 0;
    for (const char c : text.substr(0, text.size() - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + (c - '0');
    }
    std::int64_t unit_ms = 0;
    switch (text.back()) {
        case 'm': unit_ms = 60'000; break;
        case 'h': unit_ms = 3'600'000; break;
        case 'd': unit_ms = 86'400'000; break;
        default: return std::nullopt;
    }
    const std::int64_t ms = count * unit_ms;
    // A count of zero, as in "0m", is refused. "8h" gives 8 × 3,600,000 = 28,800,000 ms, and
    // "367d" is over the 366-day limit.
    if (ms <= 0 || ms > 366 * 86'400'000LL) return std::nullopt;
    return ms;
}

}  // namespace lumo::records
