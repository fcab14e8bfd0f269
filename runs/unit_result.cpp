/*
 * Turns a unit's phase and exit status into the words an operator reads. ResultWords checks for a
 * stop that left the unit untouched and for a claim that failed before it falls back to the exit
 * status's words.
 */
#include "runs/unit_result.h"

#include "runs/exit_codes.h"

namespace lumo::runs {

const char* PhaseName(UnitPhase phase) {
    switch (phase) {
        case UnitPhase::kFound: return "found";
        case UnitPhase::kPausing: return "waiting";
        case UnitPhase::kStreaming: return "streaming";
        case UnitPhase::kSuspended: return "suspended";
        case UnitPhase::kResumed: return "resumed";
        case UnitPhase::kDone: return "done";
        case UnitPhase::kFailed: return "failed";
    }
    return "";
}

// An attempt with no exit yet is not updated.
bool UnitResult::Updated() const { return exit && *exit == kExitSuccess; }

const char* UnitOutcome(int code) {
    switch (code) {
        case kExitSuccess: return "updated";
        case kExitFailed: return "failed (needs the update again)";
        case kExitNoDevice: return "not found";
        case kExitUsage: return "refused";
        case kExitCannotOpen: return "cannot be opened";
        case kExitUnitBusy: return "busy: another program is updating it";
        case kExitAborted: return "aborted";
        default: return "ended";
    }
}

const char* ResultWords(const UnitResult& r) {
    if (r.Untouched()) return "not started: the run was stopping; nothing was written";
    if (r.reason == "claim-failed") return "not claimed: nothing was written";
    // An attempt without an exit is worded as a failure: "failed (needs the update again)".
    return UnitOutcome(r.exit.value_or(kExitFailed));
}

}  // namespace lumo::runs
