/*
 * Builds and reads Record values: BeginRecord fills the writer's fields for a new attempt,
 * Interrupted closes a dead writer's row, and OutcomeRank and DurationMs read its state back.
 */
#include "records/record.h"

#include <algorithm>
#include <utility>

#include "records/this_process.h"
#include "records/utc_time.h"
#include "records/uuid.h"
#include "lumo_version.h"

namespace lumo::records {

bool IsOutcome(std::string_view outcome) {
    return std::find(std::begin(kOutcomes), std::end(kOutcomes), outcome) != std::end(kOutcomes);
}

int OutcomeRank(std::string_view outcome) {
    // Any text not named here ranks 2, as a real end does, including a string outside kOutcomes.
    if (outcome == "running") return 0;
    if (outcome == "interrupted") return 1;
    return 2;
}

Record BeginRecord(std::string station) {
    Record r;
    r.id = NewUuid();
    r.host = HostName();
    // An empty station falls back to the host name, so host must be filled before this line.
    r.station = station.empty() ? r.host : std::move(station);
    r.tool_version = LUMO_VERSION;
    r.started_at = NowUtc();
    const ProcessMark me = ThisProcess();
    r.pid = me.pid;
    r.process_start = me.start;
    return r;
}

Record Interrupted(Record record, std::string noticed_at) {
    record.outcome = "interrupted";
    record.reason = "interrupted";
    record.ended_at = std::move(noticed_at);
    return record;
}

std::optional<std::int64_t> DurationMs(const Record& record) {
    if (!record.ended_at) return std::nullopt;
    const auto start = ParseUtcMs(record.started_at);
    const auto end = ParseUtcMs(*record.ended_at);
    if (!start || !end) return std::nullopt;
    return *end - *start;
}

}  // namespace lumo::records
