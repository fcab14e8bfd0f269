/*
 * Turns each unit's run into a record and hands it to the sink twice. NewId opens a record from
 * BeginRecord and keeps it by ID; Started stamps its start time and sends a copy filled in from
 * the result so far; Ended takes it out of the open map, fills it in and sends it. A result whose
 * record_id has no open record is ignored by both.
 */
#include "runs/run_recorder.h"

#include <utility>

#include "runs/exit_codes.h"
#include "records/utc_time.h"

namespace lumo::runs {

std::string OutcomeOf(const UnitResult& r) {
    if (!r.exit) return "running";
    // Reasons are checked before the exit code, so these refusals read "refused" whatever status
    // they exited with.
    if (r.reason == "several-units" || r.reason == kReportLengthsReason) return "refused";
    switch (*r.exit) {
        case kExitSuccess: return "updated";
        case kExitAborted: return "aborted";
        case kExitUnitBusy: return "busy";
        case kExitUsage: return "refused";
        case kExitCannotOpen: return "cannot-open";
        default: return "failed";
    }
}

Record RecordOf(Record base, const UnitResult& r) {
    base.unit = r.unit.id;
    base.serial = r.unit.unit.serial.empty() ? std::nullopt : std::optional(r.unit.unit.serial);
    base.port = r.unit.unit.port.empty() ? std::nullopt : std::optional(r.unit.unit.port);
    // With no product from the run, the word is chosen by whether the unit has a variant.
    base.product = r.product.empty() ? (r.unit.variant ? "7b16" : "c3d1") : r.product;
    base.image = r.image;
    base.image_bytes = r.image_bytes;
    base.image_sha256 = r.image_sha256;
    base.stand_in = r.stand_in;
    base.blocks_written = r.block;
    base.blocks = r.blocks;
    base.resumes = r.resumes;
    base.outcome = OutcomeOf(r);
    if (r.exit) {
        base.exit = *r.exit;
        if (!r.Updated()) {
            base.reason = r.reason.empty() ? "failed" : r.reason;
            // The system error follows the reason in parentheses: reason "failed" with system
            // error "x" gives "failed (x)".
            if (!r.system_error.empty()) *base.reason += " (" + r.system_error + ")";
        }
    }
    return base;
}

std::string RunRecorder::NewId() {
    Record record = records::BeginRecord(station_);
    std::string id = record.id;
    open_.emplace(id, std::move(record));
    return id;
}

void RunRecorder::Started(const UnitResult& result) {
    const auto it = open_.find(result.record_id);
    if (it == open_.end()) return;
    // Kept on the open record, so the record that Ended sends carries it too.
    it->second.started_at = records::NowUtc();  // when the start report went out
    sink_.Started(RecordOf(it->second, result));
}

void RunRecorder::Ended(const UnitResult& result) {
    const auto it = open_.find(result.record_id);
    if (it == open_.end()) return;
    Record base = std::move(it->second);
    // Erased before the checks below, so an attempt that is not recorded leaves no open record
    // behind.
    open_.erase(it);
    // A run that never had a unit (none found), or that a stop left untouched, was no attempt.
    if (result.unit.id.empty() || result.Untouched()) return;
    Record record = RecordOf(std::move(base), result);
    record.ended_at = records::NowUtc();
    sink_.Ended(record);
}

}  // namespace lumo::runs
