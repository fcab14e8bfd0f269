/*
 * Runs an update on several units at once. UnitRuns owns one UnitRun per unit, each with its own
 * device access, tagged output streams, report and run, plus optional claims and strand, and it
 * passes them ticks and device events. MultiRun drives UnitRuns: it first waits for units when
 * none were given, then creates and begins them all, and on each tick stores every ended unit's
 * result at its slot and redraws the live view. A first Ctrl-C drains the run and a second one
 * aborts it. exit_code() is polled; once no unit is active it closes the view, prints the table or
 * summary, and fixes the code as the first failure in list order.
 */
#include "cli/multi_run.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <ostream>
#include <string>
#include <utility>

#include "cli/exit_codes.h"
#include "cli/terminal_text.h"
#include "records/json_line.h"
#include "core/update_sequence.h"
#include "core/device_link.h"
#include "ports/status_texts.h"

namespace lumo::cli {

// Counts updates under way across all units and passes only the first start to the inner lifetime,
// so three units starting give one inner UpdateStarted.
void UnitRuns::SharedLifetime::UpdateStarted() {
    if (under_way_++ == 0 && inner) inner->UpdateStarted();
}

// The count never goes below zero on an unmatched end, and the inner lifetime hears the end only
// when the last counted update ends.
void UnitRuns::SharedLifetime::UpdateEnded() {
    if (under_way_ > 0 && --under_way_ == 0 && inner) inner->UpdateEnded();
}

// kTerminal becomes kLines here, since the live view set up by Watch takes the terminal's place
// for several units.
UnitRuns::UnitRuns(HidAccess& hid, Pause& pause, Clock& clock, std::ostream& out,
                   std::ostream& err, OutputMode mode, const RunSettings& settings,
                   ClaimsMaker make_claims, StrandMaker make_strand)
    : hid_(hid),
      pause_(pause),
      clock_(clock),
      out_(out),
      err_(err),
      mode_(mode == OutputMode::kTerminal ? OutputMode::kLines : mode),
      settings_(settings),
      make_claims_(std::move(make_claims)),
      make_strand_(std::move(make_strand)) {
    // Every unit's settings are copied from settings_, so pointing them at lifetime_ sends all
    // units' lifetime calls through the shared counter, with the caller's lifetime as its inner.
    lifetime_.inner = settings.update.lifetime;
    settings_.update.lifetime = &lifetime_;
}

namespace {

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
    return LiveUnit::State::kFound;
}

// Elapsed time counts from the update's begin once started, otherwise from the unit's own begin,
// and is clamped to 0 if the clock reads earlier.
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
    // Before the start or while unplugged, left_ms stays empty and no estimate is shown. With the
    // 10 ms and 500 ms the comment gives, 200 blocks left give 2500 ms, and none left gives 0.
    if (r.started && r.phase != UnitPhase::kSuspended) {
        // The pace is one block per 10 ms tick, then the 500 ms before the finish report.
        const std::uint64_t left = r.blocks > r.block ? r.blocks - r.block : 0;
        u.left_ms = left * UPDATE_TIMER_PERIOD_MS + (left ? UPDATE_FINISH_PAUSE_MS : 0);
    }
    u.reason = r.reason;
    return u;
}

// A unit never started shows "not started" with no reason, and a reason is kept only when the unit
// neither updated nor stayed untouched.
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

// In plain form or JSON mode view_ stays null, so notices go to err_ and results come out as
// lines. Otherwise the above buffer and the caller's notices are routed through Notice, and so
// above the view.
void UnitRuns::Watch(OutputForm form, int columns, int rows, NoticeLines* notices) {
    if (form == OutputForm::kPlain || mode_ == OutputMode::kJson) return;
    view_ = std::make_unique<LiveView>(out_, form, columns, rows);
    above_buf_.RouteTo([this](std::string_view line) { Notice(line); });
    notices_ = notices;
    if (notices_) notices_->RouteTo([this](std::string_view line) { Notice(line); });
}

// The notice route captures this, so it is unhooked before the object goes away.
UnitRuns::~UnitRuns() {
    if (notices_) notices_->RouteTo({});
}

void UnitRuns::Notice(std::string_view text) {
    if (view_) {
        view_->PrintAbove(text);
    } else {
        // Without a view, std::endl both ends and flushes the notice line.
        err_ << text << std::endl;
    }
}

// The routes are unhooked before Close so that no notice reaches a view that no longer draws.
void UnitRuns::CloseView() {
    if (notices_) notices_->RouteTo({});
    notices_ = nullptr;
    above_buf_.RouteTo({});
    if (view_) view_->Close();
}

void UnitRuns::ShowResult(const UnitResult& r) {
    if (view_) {
        view_->PrintResult(LiveResultOf(r));
    } else if (json()) {
        out_ << UnitResultJson(r) << '\n' << std::flush;
    } else {
        PrintResultLine(out_, r);
        out_ << std::flush;
    }
}

// Only active units are drawn, because CollectEnded has already removed the ended ones. One clock
// reading serves both their elapsed times and the view's redraw pacing.
void UnitRuns::Draw(const LiveTally& tally) {
    if (!view_) return;
    const std::uint64_t now = clock_.NowMs();
    std::vector<LiveUnit> units;
    units.reserve(active_.size());
    for (const auto& u : active_) units.push_back(LiveUnitOf(u->result(), now));
    view_->Update(std::move(units), tally, now);
}

// The streams a unit writes to are fixed here by whether view_ exists, so Watch must run before
// Add for the unit's output to be diverted.
UnitRun& UnitRuns::Add(const UnitEntry& entry, std::size_t slot) {
    auto u = std::make_unique<UnitRun>();
    u->entry = entry;
    u->slot = slot;
    u->hid = std::make_unique<OneUnitHid>(hid_, entry);
    // With the live view, the unit's progress lines give way to its live line and result
    // line; its warnings (the stand-in notice among them) and advice go above the view.
    u->out_buf = std::make_unique<TaggedLines>(view_ ? quiet_ : out_, entry.id, json());
    u->err_buf = std::make_unique<TaggedLines>(view_ ? above_ : err_, entry.id, false);
    u->out = std::make_unique<std::ostream>(u->out_buf.get());
    u->err = std::make_unique<std::ostream>(u->err_buf.get());
    u->report = std::make_unique<ConsoleReport>(*u->out, *u->err, mode_);
    if (make_claims_) u->claims = make_claims_();
    // Each unit gets its own settings copy, with its own claims and several_units set.
    RunSettings s = settings_;
    s.update.claims = u->claims.get();
    s.several_units = true;
    if (make_strand_) u->strand = make_strand_();
    // With replies_apart, the unit's HID waits for replies on its strand. The run pauses through
    // the strand when there is one, and otherwise through the shared pause.
    if (u->strand && settings_.replies_apart) u->hid->AwaitRepliesOn(u->strand.get());
    u->run = std::make_unique<FlashRun>(*u->hid, u->strand ? *u->strand : pause_, clock_,
                                        *u->report, std::move(s));
    u->run->SetUnit(entry);
    active_.push_back(std::move(u));
    return *active_.back();
}

// The entry as the run last had it open: path and port come from the link, the serial only when
// one was read, and the entry is unchanged when nothing is open.
UnitEntry UnitRun::LastSeen() const {
    UnitEntry last = entry;
    const DeviceLinkState& link = run->tool().link_state();
    if (link.openPath.empty()) return last;
    last.path = link.openPath;
    last.unit.port = link.openUnit.port;
    // A serial hidden from the run (shared with a twin) or not read this time is still its own.
    if (!link.openUnit.serial.empty()) last.unit.serial = link.openUnit.serial;
    return last;
}

// The streams are flushed before ended() so that a unit's buffered text comes out before its
// result line. erase returns the next element, so the loop never skips a unit.
void UnitRuns::CollectEnded(const std::function<void(UnitRun&)>& ended) {
    for (auto it = active_.begin(); it != active_.end();) {
        UnitRun& u = **it;
        if (!u.exit_code()) {
            ++it;
            continue;
        }
        u.out->flush();
        u.err->flush();
        ended(u);
        it = active_.erase(it);  // the run, its device, claim, strand and streams go here
    }
}

bool UnitRuns::AnyStreaming() const {
    return std::any_of(active_.begin(), active_.end(),
                       [](const auto& u) { return u->Streaming(); });
}

void UnitRuns::StopBeforeStart() {
    for (auto& u : active_) u->StopBeforeStart();
}

// Each unit is stopped before it starts and then told to terminate, so units not yet started stay
// untouched.
void UnitRuns::Abort(std::string_view cause) {
    for (auto& u : active_) {
        u->StopBeforeStart();
        u->OnTerminating(cause);
    }
}

// ReportDraining ends its text with '\n'. substr drops it because the notice path adds its own
// line end.
void UnitRuns::Drain() {
    StopBeforeStart();
    const auto streaming = static_cast<std::size_t>(std::count_if(
        active_.begin(), active_.end(), [](const auto& u) { return u->Streaming(); }));
    std::ostringstream text;
    ReportDraining(text, streaming);
    Notice(text.str().substr(0, text.str().size() - 1));
}

// Words and verbs follow the count, singular for exactly one unit.
void ReportDraining(std::ostream& err, std::size_t streaming) {
    err << "Stopping: no new unit is taken and units not started yet are left untouched; ";
    if (streaming == 0) {
        err << "none is being updated.";
    } else {
        err << "the " << streaming << (streaming == 1 ? " unit" : " units")
            << " being updated finish first. Press Ctrl-C again within 3 s to abort "
            << (streaming == 1 ? "its update" : "their updates")
            << " (the units are then left without complete firmware).";
    }
    err << '\n' << std::flush;
}

// Without a strand the call runs at once. While the strand is paused, or anything is already held,
// the call queues behind the held ones so their order is kept.
void UnitRun::Deliver(std::function<void()> call) {
    if (!strand) {
        call();
    } else if (strand->Paused() || !held_.empty()) {
        held_.push_back(std::move(call));
    } else {
        strand->Run(std::move(call));
    }
}

// Releases held calls in order and stops as soon as one of them pauses the strand, leaving the
// rest for a later tick.
void UnitRun::DeliverHeld() {
    while (!held_.empty() && !strand->Paused()) {
        std::function<void()> call = std::move(held_.front());
        held_.pop_front();
        strand->Run(std::move(call));
    }
}

void UnitRun::Begin() {
    Deliver([this] { run->Begin(); });
}

void UnitRun::BeginOnArrival() {
    Deliver([this] { run->BeginOnArrival(); });
}

// Continue comes before the held calls are released. The tick itself runs only if the strand is
// not paused afterwards; otherwise that tick is dropped, not held.
void UnitRun::OnTick() {
    if (!strand) {
        run->OnTick();
        return;
    }
    strand->Continue();
    DeliverHeld();
    if (!strand->Paused()) strand->Run([this] { run->OnTick(); });
}

void UnitRun::OnDeviceChange(unsigned event) {
    Deliver([this, event] { run->OnDeviceChange(event); });
}

void UnitRun::OnInterrupt() {
    Deliver([this] { run->OnInterrupt(); });
}

void UnitRun::OnTerminating(std::string_view cause) {
    Deliver([this, cause = std::string(cause)] { run->OnTerminating(cause); });
}

bool UnitRun::Held() const { return strand && (strand->Paused() || !held_.empty()); }

// A unit with calls still held has no exit code even if its run has one, so CollectEnded keeps it
// until they are delivered.
std::optional<int> UnitRun::exit_code() const {
    if (Held()) return std::nullopt;
    return run->exit_code();
}

void ReportNoUnits(ConsoleReport& report) {
    report.Failed("no-device", std::string(text::kNotConnected),
                  "--all updates the units present when it starts (with --wait, when the first "
                  "one arrives): plug them in (hold HOME while plugging each in), then run "
                  "lumo-flash --all again.");
}

// An empty unit list means the run waits for units to arrive before starting.
MultiRun::MultiRun(HidAccess& hid, Pause& pause, Clock& clock, std::ostream& out,
                   std::ostream& err, OutputMode mode, const std::vector<UnitEntry>& units,
                   const RunSettings& settings, const ClaimsMaker& make_claims,
                   const StrandMaker& make_strand)
    : runs_(hid, pause, clock, out, err, mode, settings, make_claims, make_strand),
      report_(out, err, mode),
      initial_(units),
      waiting_(units.empty()),
      wait_s_(settings.wait_s) {}

// results_[i] belongs to units[i], so Collect stores each ended run's result at its own slot.
void MultiRun::Start(const std::vector<UnitEntry>& units, bool arrived) {
    results_.resize(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        results_[i].unit = units[i];
        runs_.Add(units[i], i);
    }
    // Begun once all are made: a unit's first call may pause, and the loop goes on meanwhile.
    for (auto& u : runs_.active()) arrived ? u->BeginOnArrival() : u->Begin();
}

// start_ms_ is taken before any wait, so the tally and summary times include the wait.
void MultiRun::Begin() {
    start_ms_ = runs_.clock().NowMs();
    if (waiting_) {
        wait_begin_ms_ = runs_.clock().NowMs();
        report_.Waiting(wait_s_);
        Look();
        return;
    }
    Start(initial_, false);
}

// A nonempty list starts the arrival pause. TakeUnits lists again when it ends, so units plugged
// in with the first one are included.
void MultiRun::Look() {
    last_look_ms_ = runs_.clock().NowMs();
    const auto units = TryListUnits(runs_.hid());
    if (units && !units->empty()) first_seen_ms_ = last_look_ms_;
}

// If the units are gone when the pause ends, waiting goes on until a later Look sees some again.
void MultiRun::TakeUnits() {
    const auto units = TryListUnits(runs_.hid());
    if (!units || units->empty()) {
        first_seen_ms_.reset();  // gone again: the wait goes on
        return;
    }
    waiting_ = false;
    // Each unit is taken as the single-unit run takes the one it waited for: searched as an
    // arrival, with the tool's pause after one.
    Start(*units, true);
}

void MultiRun::EndWait(int code) {
    waiting_ = false;
    exit_code_ = code;
}

void MultiRun::OnTick() {
    if (exit_code_) return;
    const std::uint64_t now = runs_.clock().NowMs();
    if (waiting_) {
        // The timeout is in seconds as a double, so wait_s_ 2.5 ends the wait once 2500 ms have
        // passed without a unit.
        if (first_seen_ms_) {
            // The others plugged in with the first one are all there by the end of the pause.
            if (now - *first_seen_ms_ >= DEVICE_ARRIVAL_PAUSE_MS) TakeUnits();
        } else if (static_cast<double>(now - wait_begin_ms_) >= wait_s_ * 1000.0) {
            ReportNoUnits(report_);
            EndWait(kExitNoDevice);
        } else if (now - last_look_ms_ >= kWaitSearchMs) {
            // A missed arrival notice (or a HID bus still starting) cannot leave units unseen.
            Look();
        }
        return;
    }
    // The lapse notice is checked before the units tick.
    if (interrupts_.Lapsed(now)) runs_.Notice("No second Ctrl-C: the updates under way go on to their end.");
    // Ticks come first, then Collect, then the draw, so a unit whose result is printed this tick
    // has already left the live area.
    for (auto& u : runs_.active()) u->OnTick();
    Collect();
    runs_.Draw(Tally().Live(static_cast<unsigned>(runs_.active().size()), now - start_ms_));
}

// Only ended results are counted; results of units still running or never collected are left out.
UnitTally MultiRun::Tally() const {
    // In --list order, so that the first failure is the first unit's that was not updated.
    UnitTally tally(UnitTally::Kind::kAll);
    for (const UnitResult& r : results_) {
        if (r.Ended()) tally.Add(r);
    }
    return tally;
}

void MultiRun::Collect() {
    runs_.CollectEnded([this](UnitRun& u) {
        results_[u.slot] = u.result();
        // With the live view each unit's result goes above it as the unit ends.
        if (runs_.live()) runs_.ShowResult(u.result());
    });
}

// While waiting, only an arrival seen before any unit was found triggers a look. Later events fall
// inside the pause and are covered by TakeUnits listing again.
void MultiRun::OnDeviceChange(unsigned event) {
    if (exit_code_) return;
    if (waiting_) {
        if (event == kDeviceArrival && !first_seen_ms_) Look();
        return;
    }
    for (auto& u : runs_.active()) u->OnDeviceChange(event);
}

// While waiting, nothing has been written, so a single Ctrl-C ends the run. Otherwise the first
// one drains, and a second one aborts only when draining is already under way.
void MultiRun::OnInterrupt() {
    if (exit_code_) return;
    if (waiting_) {
        OnTerminating("Aborted by the user");
        return;
    }
    const bool second =
        interrupts_.OnInterrupt(runs_.clock().NowMs()) == InterruptPolicy::Step::kSecond;
    if (draining_ && second) {
        runs_.Abort("Aborted by the user");
        return;
    }
    draining_ = true;
    runs_.Drain();
}

void MultiRun::OnTerminating(std::string_view cause) {
    if (exit_code_) return;
    if (waiting_) {
        report_.Failed("aborted", std::string(cause) + ".", "Nothing was written to a device.");
        EndWait(kExitAborted);
        return;
    }
    runs_.Abort(cause);
}

// Collect runs here as well, so a unit that ended between ticks is counted. Once set, exit_code_
// is returned again without printing anything a second time.
std::optional<int> MultiRun::exit_code() {
    if (exit_code_) return exit_code_;
    if (waiting_) return std::nullopt;
    Collect();
    if (!runs_.active().empty()) return std::nullopt;
    const int code = Tally().first_failure().value_or(kExitSuccess);
    runs_.CloseView();
    // The live view has already printed each result as it ended, so the table is printed only
    // without it.
    if (!runs_.live()) PrintTable();
    exit_code_ = code;
    if (!runs_.json()) PrintSummary();
    return exit_code_;
}

void MultiRun::PrintSummary() {
    runs_.out() << '\n';
    lumo::cli::PrintSummary(runs_.out(),
                            Tally().Summary("All units", runs_.clock().NowMs() - start_ms_),
                            runs_.colour());
}

// The column is at least 4 wide, the width of the "unit" header. In JSON each result is one line
// with no header, and a result without an exit code is shown as kExitFailed.
void MultiRun::PrintTable() {
    std::ostream& out = runs_.out();
    std::size_t width = 4;
    for (const UnitResult& r : results_) width = std::max(width, r.unit.id.size());
    if (!runs_.json()) {
        out << '\n' << std::left << std::setw(static_cast<int>(width)) << "unit"
            << "  product  exit  result\n";
    }
    for (const UnitResult& r : results_) {
        const int code = r.exit.value_or(kExitFailed);
        if (runs_.json()) {
            out << UnitResultJson(r) << '\n';
        } else {
            out << std::left << std::setw(static_cast<int>(width)) << EscapeControls(r.unit.id)
                << "  "
                << (r.unit.variant ? "7b16" : "c3d1") << "     " << std::setw(4) << code << "  "
                << UnitOutcome(code);
            if (!r.Updated() && !r.reason.empty()) out << " (" << r.reason << ")";
            out << '\n';
        }
    }
    out << std::flush;
}

}  // namespace lumo::cli
