// What several units' runs add up to, for --all and the station alike: each unit's result is
// counted once, and the live view's tally line, the closing summary and the exit status read
// it from here. The two differ in two ways, both on purpose:
// - --all was asked for every unit present, so a unit a stop left untouched counts as not
//   updated ("not started"); a station counts only the units it attempted.
// - A station knows a unit coming again by its serial, for its first-pass yield; --all takes
//   each unit once and shows none.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runs/unit_result.h"

namespace lumo::runs {

// The station's figures so far, on the line above the units.
struct LiveTally {
    unsigned updated = 0;
    unsigned failed = 0;
    unsigned running = 0;
    std::optional<double> units_per_hour;    // none until it means something
    std::optional<double> first_pass_yield;  // 0..1; none before the first unit ended
};

// Units finished per hour over `elapsed_ms`; none before any time has passed.
std::optional<double> UnitsPerHour(unsigned units, std::uint64_t elapsed_ms);

// One failed unit in the closing summary.
struct FailedUnit {
    std::string id, port, serial, reason;
    bool still_plugged = false;  // a station does not take it again until it is replugged
};

// The closing summary of --all and of a station, in both forms.
struct RunSummary {
    std::string heading;  // "Station ended", "All units"
    unsigned updated = 0;
    unsigned failed = 0;
    std::vector<FailedUnit> failures;
    std::uint64_t duration_ms = 0;
};

class UnitTally {
  public:
    enum class Kind { kAll, kStation };
    explicit UnitTally(Kind kind) : kind_(kind) {}

    // A unit's run has ended.
    void Add(const UnitResult& result);

    unsigned updated() const { return updated_; }
    unsigned failed() const { return failed_; }
    // The exit status of the first unit added that was not updated.
    std::optional<int> first_failure() const { return first_failure_; }
    // The live view's tally line, with `running` units under way after `elapsed_ms`.
    LiveTally Live(unsigned running, std::uint64_t elapsed_ms) const;
    // The closing summary; the caller marks the failed units still plugged in.
    RunSummary Summary(std::string heading, std::uint64_t duration_ms) const;

  private:
    // The failed units for the closing summary, the first kFailuresShown of them.
    static constexpr std::size_t kFailuresShown = 200;

    Kind kind_;
    unsigned updated_ = 0;
    unsigned failed_ = 0;
    std::optional<int> first_failure_;
    std::vector<FailedUnit> failures_;
    // First-pass yield: units updated on their first attempt over the units attempted. A unit
    // is known to come again by its serial, when one names it; the serials of failed units are
    // kept for that (failures are few).
    unsigned first_attempts_ = 0;
    unsigned first_pass_ = 0;
    std::set<std::string> failed_serials_;
};

}  // namespace lumo::runs
