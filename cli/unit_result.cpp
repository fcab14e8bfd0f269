/*
 * Puts a unit's result into words, a JSON event line and a console line. ResultWords decides the
 * words: an untouched unit or a failed claim comes before the exit code, whose words come from
 * UnitOutcome. A missing exit code is taken as the failure code in every path, so the JSON event
 * and the console line agree.
 */
#include "cli/unit_result.h"

#include <ostream>
#include <sstream>

#include "cli/exit_codes.h"
#include "cli/terminal_text.h"
#include "records/json_line.h"

namespace lumo::cli {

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
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "";
}

// Only an exit code that is present and equal to success counts; a unit with no exit code is not
// updated.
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
    return UnitOutcome(r.exit.value_or(kExitFailed));
}

std::string UnitResultJson(const UnitResult& r) {
    // The same failure default as ResultWords, so "exit" and "result" describe one outcome.
    const int code = r.exit.value_or(kExitFailed);
    JsonLine line;
    line.Add("event", "unit-result")
        .Add("unit", r.unit.id)
        .Add("product", r.product.empty() ? (r.unit.variant ? "7b16" : "c3d1") : r.product)
        .Add("exit", static_cast<std::uint64_t>(code))
        .Add("result", ResultWords(r));
    // An empty port, serial or reason is written as JSON null, so these keys appear in every
    // event; "record" appears only when an ID is set.
    r.unit.unit.port.empty() ? line.AddNull("port") : line.Add("port", r.unit.unit.port);
    r.unit.unit.serial.empty() ? line.AddNull("serial") : line.Add("serial", r.unit.unit.serial);
    r.reason.empty() ? line.AddNull("reason") : line.Add("reason", r.reason);
    if (!r.record_id.empty()) line.Add("record", r.record_id);
    return line.str();
}

void PrintResultLine(std::ostream& out, const UnitResult& r) {
    std::ostringstream line;
    line << '[' << r.unit.id << "] result: " << ResultWords(r) << " (exit "
         << r.exit.value_or(kExitFailed) << ')';
    // Port and serial are added only when they differ from the ID, which UnitId often takes from
    // one of them, so nothing is said twice.
    if (!r.unit.unit.port.empty() && r.unit.unit.port != r.unit.id)
        line << ", port " << r.unit.unit.port;
    if (!r.unit.unit.serial.empty() && r.unit.unit.serial != r.unit.id)
        line << ", serial " << r.unit.unit.serial;
    // A reason is shown only for a unit that was touched and not updated.
    if (!r.Updated() && !r.Untouched() && !r.reason.empty()) line << ", reason " << r.reason;
    out << EscapeControls(line.str()) << '\n';  // the names come from the device
}

}  // namespace lumo::cli
