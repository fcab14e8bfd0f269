/*
 * Sums a window's records into the board. SumBoard parses each record's start, drops records whose
 * start cannot be read, and feeds each one to its station's Tally through Add. Finish turns each
 * tally into a BoardStation with its state, floor rate, first-pass counts, newest failures and
 * attention. The station figures are added into the line totals, and the stations are stably
 * sorted by attention, so within one attention they keep the map's name order.
 */
#include "records/report/board_figures.h"

#include <algorithm>
#include <map>
#include <set>

#include "records/report/line_figures.h"
#include "records/utc_time.h"

namespace lumo::records {

namespace {

constexpr std::int64_t kHourMs = 60 * 60 * 1000;

// What a station's records add up to while they are read.
struct Tally {
    BoardStation station;
    std::int64_t last_ms = 0;
    // Starting at -1 lets the first record with blocks at any readable start win.
    std::int64_t latest_image_ms = -1;  // the start of the attempt that named the latest image
    std::uint64_t latest_blocks = 0;
    std::set<std::string> ports;
    // Of each unit, its first attempt in the window: when, and how it ended.
    std::map<std::string, std::pair<std::int64_t, std::string>> first_attempts;
    std::vector<std::pair<std::int64_t, BoardFailure>> failures;
    std::int64_t last_end_ms = -1;
    bool last_end_failed = false;
};

void Add(Tally& t, const Record& r, std::int64_t started_ms, std::int64_t hour_start_ms) {
    // -1: running, or an end that cannot be read.
    const std::int64_t ended_ms = r.ended_at ? ParseUtcMs(*r.ended_at).value_or(-1) : -1;
    // The later of start and end; with >=, a later-read record with an equal time takes over
    // last_record_at.
    const std::int64_t latest_ms = std::max(started_ms, ended_ms);
    if (latest_ms >= t.last_ms) {
        t.last_ms = latest_ms;
        // An unreadable end (-1) falls back to the start text, so *r.ended_at is read only when it
        // parsed.
        t.station.last_record_at = ended_ms >= started_ms ? *r.ended_at : r.started_at;
    }
    if (r.outcome == "running") ++t.station.updating;
    if (r.outcome == "updated") {
        ++t.station.updated_in_window;
        if (started_ms >= hour_start_ms) ++t.station.updated_this_hour;
    }
    // The image's block count comes from the latest-started attempt that had one; Finish uses it
    // for the floor rate.
    if (r.blocks > 0 && started_ms > t.latest_image_ms) {
        t.latest_image_ms = started_ms;
        t.latest_blocks = r.blocks;
    }
    // A record without a port counts its unit as the port, so distinct units raise the port count.
    t.ports.insert(r.port.value_or(r.unit));
    auto [first, fresh] = t.first_attempts.try_emplace(r.unit, started_ms, r.outcome);
    // Keeps each unit's earliest attempt; on an equal start, the first one read stays.
    if (!fresh && started_ms < first->second.first) first->second = {started_ms, r.outcome};
    if (IsFailure(r.outcome)) {
        ++t.station.failed;
        t.failures.push_back({started_ms, {r.started_at, r.unit, ReasonOf(r)}});
    }
    // Only ended attempts compete; an unreadable end (-1) never replaces a readable one.
    if (r.outcome != "running" && ended_ms > t.last_end_ms) {
        t.last_end_ms = ended_ms;
        t.last_end_failed = IsFailure(r.outcome);
    }
}

BoardStation Finish(Tally& t, std::int64_t now_ms) {
    BoardStation s = std::move(t.station);
    // Stopped wins over updating: with now 600001 ms after the last record, even a running attempt
    // reads as stopped.
    s.state = now_ms - t.last_ms > kStoppedAfterMs ? StationState::kStopped
              : s.updating > 0                     ? StationState::kUpdating
                                                   : StationState::kIdle;
    if (t.latest_blocks > 0) {
        // Ports times attempts per hour; for example, 4 ports with a FloorMs of 120000 give 4 ×
        // 3600000 / 120000 = 120 per hour.
        s.floor_per_hour = static_cast<double>(t.ports.size()) * static_cast<double>(kHourMs) /
                           static_cast<double>(FloorMs(t.latest_blocks));
    }
    // A unit whose first attempt is still running counts once it has ended.
    for (const auto& [unit, first] : t.first_attempts) {
        if (first.second == "running") continue;
        ++s.units;
        if (first.second == "updated") ++s.first_pass;
    }
    std::sort(t.failures.begin(), t.failures.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // Failures are sorted newest start first, so only the newest kFailuresShown are kept.
    for (std::size_t i = 0; i < t.failures.size() && i < kFailuresShown; ++i) {
        s.last_failures.push_back(std::move(t.failures[i].second));
    }
    // Failing: its latest end did not update the unit. Slow: updating, and this hour (once
    // ten minutes of it have passed) fewer than half the units its ports could have done.
    const std::int64_t into_hour_ms = now_ms % kHourMs;
    // With a floor of 120 per hour, 30 minutes into the hour gives could = 60, and fewer than 30
    // updates this hour is slow.
    const double could = s.floor_per_hour * static_cast<double>(into_hour_ms) / kHourMs;
    // Failing is tested first, so a failing station that has also stopped shows as failing.
    if (t.last_end_failed) {
        s.attention = Attention::kFailing;
    } else if (s.state == StationState::kStopped) {
        s.attention = Attention::kStopped;
    } else if (s.state == StationState::kUpdating && into_hour_ms >= 10 * 60 * 1000 &&
               static_cast<double>(s.updated_this_hour) < could / 2) {
        s.attention = Attention::kSlow;
    }
    return s;
}

}  // namespace

BoardFigures SumBoard(const std::vector<Record>& records, std::int64_t now_ms) {
    // Truncates now to the start of its UTC hour, because now_ms counts from 1970 UTC.
    const std::int64_t hour_start_ms = now_ms - now_ms % kHourMs;
    std::map<std::string, Tally> tallies;
    for (const Record& r : records) {
        const std::optional<std::int64_t> started_ms = ParseUtcMs(r.started_at);
        if (!started_ms) continue;
        // The map is keyed by station, so tallies, and then the board's stations, come out in name
        // order.
        Tally& t = tallies[r.station];
        t.station.name = r.station;
        Add(t, r, *started_ms, hour_start_ms);
    }
    BoardFigures board;
    for (auto& [name, tally] : tallies) {
        BoardStation s = Finish(tally, now_ms);
        board.updating += s.updating;
        board.updated_this_hour += s.updated_this_hour;
        board.updated_in_window += s.updated_in_window;
        board.units += s.units;
        board.first_pass += s.first_pass;
        board.failed += s.failed;
        board.floor_per_hour += s.floor_per_hour;
        board.stations.push_back(std::move(s));
    }
    std::stable_sort(
        board.stations.begin(), board.stations.end(),
        [](const BoardStation& a, const BoardStation& b) { return a.attention < b.attention; });
    return board;
}

}  // namespace lumo::records
