// The line now, for the board a line lead watches: each station's state, its pace this hour
// and over the window against what its ports could do, its first-pass yield and its last
// failures. Summed from the window's records only, so a rewrite costs the same however long
// the line has kept records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/record.h"

namespace lumo::records {

// A station with no record for this long has stopped, whatever its last record says.
inline constexpr std::int64_t kStoppedAfterMs = 10 * 60 * 1000;
// The last failures a station's card shows.
inline constexpr std::size_t kFailuresShown = 3;

enum class StationState { kUpdating, kIdle, kStopped };

// Why a station comes first: the worst of these it shows, in this order.
enum class Attention { kFailing, kStopped, kSlow, kNone };

struct BoardFailure {
    std::string started_at, unit, reason;
};

struct BoardStation {
    std::string name;
    StationState state = StationState::kIdle;
    std::size_t updating = 0;    // attempts running now
    std::string last_record_at;  // the latest start or end among its records
    std::size_t updated_this_hour = 0, updated_in_window = 0;
    // Units per hour its ports could update at the images' floor (one block per tick): its
    // ports seen in the window, each doing its latest image back to back. Zero when unknown.
    double floor_per_hour = 0;
    // Units whose first attempt in the window has ended, and those it updated.
    std::size_t units = 0, first_pass = 0;
    std::size_t failed = 0;                   // attempts that ended otherwise, in the window
    std::vector<BoardFailure> last_failures;  // the newest first
    Attention attention = Attention::kNone;
};

struct BoardFigures {
    std::vector<BoardStation> stations;  // those needing attention first, then by name
    std::size_t updating = 0, updated_this_hour = 0, updated_in_window = 0;
    std::size_t units = 0, first_pass = 0, failed = 0;
    double floor_per_hour = 0;
};

// The board of `records`, the attempts that started at or after the window's start, as of
// `now_ms` (milliseconds since 1970, UTC). A record whose times cannot be read is left out.
BoardFigures SumBoard(const std::vector<Record>& records, std::int64_t now_ms);

}  // namespace lumo::records
