// The board's figures from a made-up line, as of a fixed moment: each station's state, pace,
// yield and last failures, and the order that puts the one needing attention first.
#include "records/report/board_figures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "records/utc_time.h"
#include "sample_record.h"

namespace lumo::records {
namespace {

using testing::Sample;

// 2026-12-13 09:40:00 UTC: forty minutes into the hour.
const std::int64_t kNowMs = *ParseUtcMs("2026-12-13T09:40:00.000Z");

std::string MinutesAgo(double minutes) {
    return FormatUtc(std::chrono::system_clock::time_point(
        std::chrono::milliseconds(kNowMs - static_cast<std::int64_t>(minutes * 60'000))));
}

// An attempt at `station` that started `minutes` ago and took `took_s` (running: not ended).
Record Attempt(const std::string& station, const std::string& unit, double minutes,
               const std::string& outcome = "updated", double took_s = 40,
               const std::string& port = "1-1") {
    Record r = Sample(unit, outcome, MinutesAgo(minutes));
    r.station = station;
    r.port = port;
    r.blocks = 3584;
    if (outcome == "running") {
        r.ended_at.reset();
        r.reason.reset();
    } else {
        r.ended_at = MinutesAgo(minutes - took_s / 60);
        if (outcome != "updated") r.reason = "write-failed";
    }
    return r;
}

const BoardStation& Named(const BoardFigures& board, const std::string& name) {
    for (const BoardStation& s : board.stations) {
        if (s.name == name) return s;
    }
    throw std::runtime_error("no station " + name);
}

TEST(BoardFigures, EachStationsStateFromItsLatestRecord) {
    struct Case {
        const char* what;
        std::vector<Record> records;
        StationState state;
        std::size_t updating;
    };
    const std::vector<Case> cases = {
        {"two running",
         {Attempt("s", "a", 5), Attempt("s", "b", 1, "running"), Attempt("s", "c", 0.5, "running")},
         StationState::kUpdating,
         2},
        {"last ended 3 minutes ago",
         {Attempt("s", "a", 20), Attempt("s", "b", 3.7)},
         StationState::kIdle,
         0},
        {"nothing for 11 minutes", {Attempt("s", "a", 11.7)}, StationState::kStopped, 0},
        // A run left behind by a station that died is no sign of life.
        {"a stale running record", {Attempt("s", "a", 30, "running")}, StationState::kStopped, 1},
    };
    for (const Case& c : cases) {
        const BoardFigures board = SumBoard(c.records, kNowMs);
        ASSERT_EQ(board.stations.size(), 1u) << c.what;
        EXPECT_EQ(board.stations[0].state, c.state) << c.what;
        EXPECT_EQ(board.stations[0].updating, c.updating) << c.what;
    }
    const BoardFigures idle = SumBoard(cases[1].records, kNowMs);
    EXPECT_EQ(idle.stations[0].last_record_at, MinutesAgo(3.7 - 40.0 / 60));
}

TEST(BoardFigures, PaceYieldAndFailuresOfAStation) {
    std::vector<Record> records = {
        Attempt("s", "a", 90),                       // last hour: in the window only
        Attempt("s", "b", 30, "failed", 10, "1-2"),  // failed, then updated: not first pass
        Attempt("s", "b", 25, "updated", 40, "1-2"),
        Attempt("s", "c", 20),
        Attempt("s", "d", 15, "aborted", 5),
        Attempt("s", "e", 10, "busy", 1),
        Attempt("s", "f", 2, "running"),  // not ended: in no yield yet
    };
    records[5].reason.reset();  // counted under its outcome
    Record unreadable = Attempt("s", "g", 5);
    unreadable.started_at = "<b>5 minutes ago</b>";
    records.push_back(unreadable);

    const BoardStation s = SumBoard(records, kNowMs).stations.at(0);
    EXPECT_EQ(s.updated_in_window, 3u);
    EXPECT_EQ(s.updated_this_hour, 2u);
    EXPECT_EQ(s.units, 5u);
    EXPECT_EQ(s.first_pass, 2u);
    EXPECT_EQ(s.failed, 3u);
    // Two ports, each at the floor of a 3584-block image: 36.64 s an update.
    EXPECT_NEAR(s.floor_per_hour, 2 * 3600.0 / 36.64, 0.01);
    ASSERT_EQ(s.last_failures.size(), kFailuresShown);
    EXPECT_EQ(s.last_failures[0].unit, "e");
    EXPECT_EQ(s.last_failures[0].reason, "busy");
    EXPECT_EQ(s.last_failures[1].unit, "d");
    EXPECT_EQ(s.last_failures[2].unit, "b");
}

TEST(BoardFigures, TheStationNeedingAttentionComesFirst) {
    std::vector<Record> records;
    // An able station, named first.
    for (int n = 0; n < 40; ++n)
        records.push_back(Attempt("a-good", "g" + std::to_string(n), 39 - n * 0.9));
    records.push_back(Attempt("a-good", "g-now", 0.2, "running"));
    // Updating, but two units this hour against a floor of about 98.
    records.push_back(Attempt("b-slow", "s1", 30));
    records.push_back(Attempt("b-slow", "s2", 10));
    records.push_back(Attempt("b-slow", "s3", 0.5, "running"));
    records.push_back(Attempt("c-stopped", "t1", 45));
    // Its latest end failed.
    records.push_back(Attempt("d-failing", "f1", 8));
    records.push_back(Attempt("d-failing", "f2", 2, "failed", 10));

    const BoardFigures board = SumBoard(records, kNowMs);
    std::vector<std::string> order;
    for (const BoardStation& s : board.stations) order.push_back(s.name);
    EXPECT_EQ(order, (std::vector<std::string>{"d-failing", "c-stopped", "b-slow", "a-good"}));
    EXPECT_EQ(Named(board, "a-good").attention, Attention::kNone);
    EXPECT_EQ(board.updating, 2u);
    EXPECT_EQ(board.updated_in_window, 40u + 2 + 1 + 1);
    EXPECT_EQ(board.failed, 1u);
}

}  // namespace
}  // namespace lumo::records
