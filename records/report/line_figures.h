// A line's records summed up for its report: per station and in all, per hour, per day, per
// failure reason, per image's update time, and the units that still need another go. Every
// store gives the same figures for the same records, from one LineTally: the SQL stores feed it
// their rows unit by unit, the journal its lines in the file's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "records/record.h"
#include "records/record_store.h"

namespace lumo::records {

// The period's headline figures of one station, or of all (station empty).
struct StationFigures {
    std::string station;
    std::size_t attempts = 0;
    std::size_t units = 0;          // distinct units attempted
    std::size_t units_updated = 0;  // distinct units with an attempt that updated them
    std::size_t first_pass = 0;     // units whose first attempt here updated them
    std::size_t failed = 0;         // attempts that ended otherwise (running ones are not)
    std::size_t not_updated = 0;    // units on the action list whose last attempt was here
    // Update time of the attempts that updated a unit, by nearest rank.
    std::size_t timed = 0;
    std::optional<std::int64_t> median_ms, p95_ms;

    bool operator==(const StationFigures&) const = default;
};

// Attempts that updated a unit and started in this hour ("2026-12-11T07"), at this station.
struct HourCount {
    std::string hour, station;
    std::size_t updated = 0;
    bool operator==(const HourCount&) const = default;
};

// A station's units of a day (UTC), and those whose first attempt that day updated them.
struct DayYield {
    std::string day, station;
    std::size_t units = 0, first_pass = 0;
    bool operator==(const DayYield&) const = default;
};

// Attempts that ended otherwise, by reason (the outcome where there is no reason).
struct ReasonCount {
    std::string station, reason;
    std::size_t attempts = 0;
    bool operator==(const ReasonCount&) const = default;
};

// Updates of an image (of so many blocks) at a station that took from `second` up to the
// next whole second.
struct TimeCount {
    std::string image;
    std::uint64_t blocks = 0;
    std::string station;
    std::int64_t second = 0;
    std::size_t attempts = 0;
    bool operator==(const TimeCount&) const = default;
};

// A unit whose last attempt did not update it: that attempt.
struct ActionItem {
    std::string unit;
    std::optional<std::string> serial, port;
    std::string station, started_at, reason;
    bool operator==(const ActionItem&) const = default;
};

struct LineFigures {
    std::size_t records = 0;
    std::string first_started, last_started;  // empty without records
    StationFigures all;
    std::vector<StationFigures> stations;  // by name
    std::vector<HourCount> hours;          // by hour, then station; only hours with updates
    std::vector<DayYield> days;            // by day, then station
    std::vector<ReasonCount> reasons;      // by station, then reason
    std::vector<TimeCount> times;          // by image, blocks, station, second
    std::vector<ActionItem> actions;       // by start, then unit

    bool operator==(const LineFigures&) const = default;
};

// The least time an update of `blocks` blocks can take from its start report to its end: one
// block per 10 ms tick, and the tool's pauses for the start report's reply and before the
// finish report.
std::int64_t FloorMs(std::uint64_t blocks);

// The nearest-rank percentile (0 < percent <= 100) of `count` values: the rank, 1-based.
std::size_t NearestRank(std::size_t count, unsigned percent);

// Sets timed, median_ms and p95_ms from how many updates took each time (ms).
void SetTimes(const std::map<std::int64_t, std::size_t>& times, StationFigures& figures);

// Orders pairs of texts, held or viewed alike, so that a map keyed by two strings is searched
// with two views and no key is made per search.
struct ViewsLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::tuple<std::string_view, std::string_view>(std::get<0>(a), std::get<1>(a)) <
               std::tuple<std::string_view, std::string_view>(std::get<0>(b), std::get<1>(b));
    }
};

// Sums records one at a time, in any order, into LineFigures. It keeps a little per unit, per
// station, hour and day, and per distinct update time, never the records themselves. Given the
// records unit by unit, with EndUnit() after each unit's, it keeps one unit at a time.
class LineTally {
  public:
    void Add(const Record& record);
    // Every record of the units added so far is in: their figures go into the sums, and what
    // the tally kept per unit is let go.
    void EndUnit();
    LineFigures Figures() const;

  private:
    // An attempt's place in time and what came of it, in a few bytes: a tally keeps several
    // per unit. Its ID as a number orders as the ID's text does.
    struct Attempt {
        std::int64_t started_ms = 0;
        std::uint64_t id_high = 0, id_low = 0;
        bool updated = false;
        bool Before(const Attempt& other) const {
            return std::tie(started_ms, id_high, id_low) <
                   std::tie(other.started_ms, other.id_high, other.id_low);
        }
    };
    struct Last {
        Attempt at;
        std::string station, outcome, reason, started_at;
        std::optional<std::string> serial, port;
    };
    struct Station {
        std::size_t attempts = 0, failed = 0;
        // Update time (ms) to how many: hashed, as every update counts here, and sorted once
        // for the figures.
        std::unordered_map<std::int64_t, std::size_t> times;
        std::map<std::string, std::size_t> reasons;
    };
    struct UnitHere {
        Attempt first;
        bool updated = false;
    };

    struct Units {
        std::size_t units = 0, updated = 0, first_pass = 0;
    };
    // The per-unit figures of the units already ended.
    struct Sums {
        std::map<std::string, Units> stations;
        Units all;
        std::map<std::pair<std::string, std::string>, Units> days;  // day, station
        std::vector<ActionItem> actions;
    };
    void FoldInto(Sums& sums) const;

    Sums ended_;
    std::size_t records_ = 0;
    std::string first_, last_;
    std::map<std::string, Station> stations_;
    Station all_;  // its times stay empty: those of all are the stations' summed
    std::map<std::pair<std::string, std::string>, UnitHere> station_units_;  // station, unit
    std::map<std::string, UnitHere> units_;
    std::map<std::string, Last> last_attempt_;  // of each unit
    std::map<std::tuple<std::string, std::string, std::string>, Attempt> day_units_;
    // Both looked up by the record's own texts (std::less<>): no key is made but a new one.
    std::map<std::tuple<std::string, std::string>, std::size_t, ViewsLess> hours_;
    std::map<std::tuple<std::string, std::uint64_t, std::string, std::int64_t>, std::size_t,
             std::less<>>
        times_;
};

// Whether an outcome counts as a failed attempt: an end that did not update the unit.
bool IsFailure(const std::string& outcome);

// What a failed attempt is counted under: its reason, else its outcome.
std::string ReasonOf(const Record& record);

// The attempts behind the action list: of each unit among `records`, its last attempt (the
// latest, then the highest ID), where that did not update it; the newest first.
std::vector<Record> NotUpdated(const std::vector<Record>& records);

// Finishes figures that the stores give in parts: sorts every list, fills in the per-station
// counts of units still to do from the action list.
void CompleteFigures(LineFigures& figures);

}  // namespace lumo::records
