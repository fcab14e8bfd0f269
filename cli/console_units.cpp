/*
 * Gives each unit of a multi-unit run its own ConsoleReport, whose output passes through
 * TaggedLines buffers that mark every line with the unit's ID. Once Watch has set up a live view,
 * later ForUnit calls send a unit's progress to quiet_, an ostream with no buffer that drops what
 * it is given. Its warnings go to above_, whose NoticeLines buffer hands each line to Notice and
 * so above the view. Finished units appear through ShowResult as a live-view line, a JSON event or
 * a text line. AllEnded and StationEnded close the view first and then write the closing table,
 * tally or summary.
 */
#include "cli/console_units.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <utility>

#include "cli/tagged_lines.h"
#include "core/update_sequence.h"
#include "records/json_line.h"
#include "runs/exit_codes.h"
#include "runs/terminal_text.h"

namespace lumo::cli {

using namespace runs;

namespace {

// One unit's report over its own streams, each line marked with the unit: the streams come
// first, so that they outlive the report that writes to them.
struct TaggedStreams {
    // Only the stdout buffer takes the JSON flag; stderr lines are always tagged as plain text,
    // since json form puts nothing but JSON objects on stdout.
    TaggedStreams(std::ostream& out, std::ostream& err, const std::string& unit, bool json)
        : out_buf(out, unit, json), err_buf(err, unit, false) {}
    TaggedLines out_buf, err_buf;
    std::ostream out{&out_buf};
    std::ostream err{&err_buf};
};

class TaggedReport : private TaggedStreams, public ConsoleReport {
  public:
    // The base ConsoleReport is given the tagged streams, never the caller's. The private base is
    // built first, so those references are valid here.
    TaggedReport(std::ostream& out, std::ostream& err, const std::string& unit, OutputMode mode)
        : TaggedStreams(out, err, unit, mode == OutputMode::kJson),
          ConsoleReport(TaggedStreams::out, TaggedStreams::err, mode) {}
    // Flushing each ostream makes its TaggedLines buffer sync, so what the unit wrote reaches the
    // shared streams.
    void Flush() override {
        TaggedStreams::out.flush();
        TaggedStreams::err.flush();
    }
};

LiveUnit::State LiveState(UnitPhase phase) {
    switch (phase) {
        case UnitPhase::kFound: return LiveUnit::State::kFound;
        case UnitPhase::kPausing: return LiveUnit::State::kPausing;
        case UnitPhase::kStreaming: return LiveUnit::State::kStreaming;
        case UnitPhase::kSuspended: return LiveUnit::State::kSuspended;
        case UnitPhase::kResumed: return LiveUnit::State::kResumed;
        case UnitPhase::kDone: return LiveUnit::State::kDone;
        case UnitPhase::kFailed: return LiveUnit::State::kFailed;
    }
    // Reached only by a phase value outside the enumerators.
    return LiveUnit::State::kFound;
}

// Until the update starts, elapsed counts from the unit's begin_ms, and afterwards from
// update_begin_ms. A clock reading before that start gives 0 rather than wrapping. A suspended
// unit gets no left_ms, which the view draws as "--:--".
LiveUnit LiveUnitOf(const UnitResult& r, std::uint64_t now_ms) {
    LiveUnit u;
    u.id = r.unit.id;
    u.port = r.unit.unit.port;
    u.serial = r.unit.unit.serial;
    u.state = LiveState(r.phase);
    u.block = r.block;
    u.blocks = r.blocks;
    u.percent = r.percent;
    const std::uint64_t since = r.started ? r.update_begin_ms : r.begin_ms;
    u.elapsed_ms = now_ms > since ? now_ms - since : 0;
    if (r.started && r.phase != UnitPhase::kSuspended) {
        // The pace is one block per 10 ms tick, then the 500 ms before the finish report.
        const std::uint64_t left = r.blocks > r.block ? r.blocks - r.block : 0;
        // With block 400 of 1000, left is 600, giving 600 × 10 + 500 = 6500 ms. A finished unit
        // gets 0 because the pause is added only while blocks remain.
        u.left_ms = left * UPDATE_TIMER_PERIOD_MS + (left ? UPDATE_FINISH_PAUSE_MS : 0);
    }
    u.reason = r.reason;
    return u;
}

// A unit that never started reads "not started". Neither it nor an updated unit carries a reason.
LiveResult LiveResultOf(const UnitResult& r) {
    return {r.unit.id,
            r.unit.unit.port,
            r.unit.unit.serial,
            r.Updated(),
            r.Untouched() ? "not started" : ResultWords(r),
            r.Updated() || r.Untouched() ? "" : r.reason,
            r.DurationMs()};
}

}  // namespace

// A unit with no exit code is reported as kExitFailed. When the device gave no product, the name
// comes from the unit's variant. Empty port, serial and reason become JSON null, and "record"
// appears only once a record ID is known.
std::string UnitResultJson(const UnitResult& r) {
    const int code = r.exit.value_or(kExitFailed);
    JsonLine line;
    line.Add("event", "unit-result")
        .Add("unit", r.unit.id)
        .Add("product", r.product.empty() ? (r.unit.variant ? "7b16" : "c3d1") : r.product)
        .Add("exit", static_cast<std::uint64_t>(code))
        .Add("result", ResultWords(r));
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
    // Port and serial are left out when empty or when they merely repeat the ID.
    if (!r.unit.unit.port.empty() && r.unit.unit.port != r.unit.id)
        line << ", port " << r.unit.unit.port;
    if (!r.unit.unit.serial.empty() && r.unit.unit.serial != r.unit.id)
        line << ", serial " << r.unit.unit.serial;
    if (!r.Updated() && !r.Untouched() && !r.reason.empty()) line << ", reason " << r.reason;
    out << EscapeControls(line.str()) << '\n';  // the names come from the device
}

// own_ keeps the mode as asked, so the run's own lines may still be redrawn on a terminal.
ConsoleUnits::ConsoleUnits(std::ostream& out, std::ostream& err, OutputMode mode)
    : out_(out),
      err_(err),
      mode_(mode == OutputMode::kTerminal ? OutputMode::kLines : mode),
      own_(out, err, mode) {}

// Detaching the route keeps the NoticeLines from calling Notice on a destroyed object.
ConsoleUnits::~ConsoleUnits() {
    if (notices_) notices_->RouteTo({});
}

void ConsoleUnits::Watch(OutputForm form, int columns, int rows, NoticeLines* notices) {
    // In plain form or with --json there is no view, and ForUnit goes on handing out out_ and
    // err_. Units created before this call keep the streams they were given.
    if (form == OutputForm::kPlain || json()) return;
    view_ = std::make_unique<LiveView>(out_, form, columns, rows);
    above_buf_.RouteTo([this](std::string_view line) { Notice(line); });
    notices_ = notices;
    if (notices_) notices_->RouteTo([this](std::string_view line) { Notice(line); });
}

std::unique_ptr<runs::RunReport> ConsoleUnits::ForUnit(const runs::UnitEntry& unit) {
    // With the live view, the unit's progress lines give way to its live line and result
    // line; its warnings (the stand-in notice among them) and advice go above the view.
    return std::make_unique<TaggedReport>(view_ ? quiet_ : out_, view_ ? above_ : err_, unit.id,
                                          mode_);
}

void ConsoleUnits::Notice(std::string_view text) {
    if (view_) {
        view_->PrintAbove(text);
    } else {
        err_ << text << std::endl;
    }
}

// view_ is kept after Close. AllEnded and StationEnded use it to tell that the view ran and to
// pick its colour, and Notice still goes through it, printing plainly once it is closed.
void ConsoleUnits::CloseView() {
    if (notices_) notices_->RouteTo({});
    notices_ = nullptr;
    above_buf_.RouteTo({});
    if (view_) view_->Close();
}

void ConsoleUnits::ShowResult(const UnitResult& r) {
    if (view_) {
        view_->PrintResult(LiveResultOf(r));
    } else if (json()) {
        out_ << UnitResultJson(r) << '\n' << std::flush;
    } else {
        PrintResultLine(out_, r);
        out_ << std::flush;
    }
}

void ConsoleUnits::Draw(const std::vector<const UnitResult*>& running,
                        const runs::LiveTally& tally, std::uint64_t now_ms) {
    if (!view_) return;
    std::vector<LiveUnit> units;
    units.reserve(running.size());
    for (const UnitResult* r : running) units.push_back(LiveUnitOf(*r, now_ms));
    view_->Update(std::move(units), tally, now_ms);
}

void ConsoleUnits::AllEnded(const std::vector<UnitResult>& results, const RunSummary& summary) {
    CloseView();
    // With a view, each result was already printed above it when the unit finished, so the table
    // would repeat them.
    if (!view_) PrintTable(results);
    if (json()) return;
    out_ << '\n';
    PrintSummary(out_, summary, view_ && view_->colour());
}

void ConsoleUnits::PrintTable(const std::vector<UnitResult>& results) {
    std::ostream& out = out_;
    // Starts at 4, the width of the "unit" heading.
    std::size_t width = 4;
    for (const UnitResult& r : results) width = std::max(width, r.unit.id.size());
    if (!json()) {
        out << '\n' << std::left << std::setw(static_cast<int>(width)) << "unit"
            << "  product  exit  result\n";
    }
    for (const UnitResult& r : results) {
        const int code = r.exit.value_or(kExitFailed);
        if (json()) {
            out << UnitResultJson(r) << '\n';
        } else {
            out << std::left << std::setw(static_cast<int>(width)) << EscapeControls(r.unit.id)
                << "  "
                << (r.unit.variant ? "7b16" : "c3d1") << "     " << std::setw(4) << code << "  "
                << UnitOutcome(code);
            // Unlike PrintResultLine, this shows the reason for any unit that was not updated,
            // including one never started.
            if (!r.Updated() && !r.reason.empty()) out << " (" << r.reason << ")";
            out << '\n';
        }
    }
    out << std::flush;
}

void ConsoleUnits::StationTally(const UnitTally& tally) {
    // While the view runs, its tally row already shows these counts.
    if (!view_) PrintTally("tally", tally);
}

void ConsoleUnits::StationEnded(const RunSummary& summary,
                                const std::vector<UnitResult>& failed_still_plugged,
                                const UnitTally& tally, int exit_code) {
    CloseView();
    // The text summary lists the failures and which are still plugged in, so no separate tally
    // line follows.
    if (!json()) {
        PrintSummary(out_, summary, view_ && view_->colour());
        return;
    }
    // One event per failed unit still plugged in, then the station-end tally carrying the exit
    // code.
    for (const UnitResult& r : failed_still_plugged) {
        JsonLine line;
        line.Add("event", "failed-still-plugged").Add("unit", r.unit.id);
        r.unit.unit.port.empty() ? line.AddNull("port") : line.Add("port", r.unit.unit.port);
        r.unit.unit.serial.empty() ? line.AddNull("serial") : line.Add("serial", r.unit.unit.serial);
        out_ << line.Add("reason", r.reason).str() << '\n';
    }
    PrintTally("station-end", tally, exit_code);
}

void ConsoleUnits::PrintTally(const char* event, const UnitTally& tally, int exit_code) {
    // Only "station-end" adds the exit code in JSON and reads "Station ended:" in text. Any other
    // event name prints as "Tally:".
    const bool end = std::string_view(event) == "station-end";
    if (json()) {
        JsonLine line;
        line.Add("event", event)
            .Add("updated", std::uint64_t{tally.updated()})
            .Add("failed", std::uint64_t{tally.failed()});
        if (end) line.Add("exit", static_cast<std::uint64_t>(exit_code));
        out_ << line.str() << '\n';
    } else {
        out_ << (end ? "Station ended: " : "Tally: ") << tally.updated() << " updated, "
             << tally.failed() << " failed\n";
    }
    out_ << std::flush;
}

}  // namespace lumo::cli
