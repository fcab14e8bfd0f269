/*
 * Implements the filter test every store shares and the settling of interrupted rows.
 * SettleInterrupted asks the store for all of a host's running rows and checks each one against
 * its writer process. Each row whose writer is gone is put back as its interrupted form. The
 * one-argument form passes this host's name, a check on each row's pid and process start, and the
 * current UTC time.
 */
#include "records/record_store.h"

#include "records/this_process.h"
#include "records/utc_time.h"

namespace lumo::records {

bool Matches(const RecordFilter& f, const Record& r) {
    const auto same = [](const std::optional<std::string>& want, const std::string& have) {
        return !want || *want == have;
    };
    // serial is compared as optionals: a filter serial matches only a record whose serial is set
    // and equal.
    if (f.serial && r.serial != f.serial) return false;
    return same(f.unit, r.unit) && same(f.station, r.station) && same(f.outcome, r.outcome) &&
           same(f.host, r.host) && (!f.since || r.started_at >= *f.since);
}

std::size_t SettleInterrupted(RecordStore& store, const std::string& host,
                              const std::function<bool(const Record&)>& still_running,
                              const std::string& now) {
    RecordFilter running;
    running.host = host;
    running.outcome = "running";
    // Zero reads every running row rather than the newest 20, so older stale rows are settled too.
    running.limit = 0;
    std::size_t settled = 0;
    for (const Record& r : store.Find(running)) {
        if (still_running(r)) continue;
        store.Put(Interrupted(r, now));
        ++settled;
    }
    return settled;
}

std::size_t SettleInterrupted(RecordStore& store) {
    return SettleInterrupted(
        store, HostName(),
        [](const Record& r) { return StillRunning({r.pid, r.process_start}); }, NowUtc());
}

}  // namespace lumo::records
