/*
 * Updates several units side by side. UnitRuns owns one UnitRun per unit, each with its own view
 * over the shared listing and its own report, claim and optional strand, and hands every tick and
 * device event to each of them. UnitRun makes calls on its strand, or queues them while the strand
 * is paused, so that they keep their order. MultiRun starts the given units at once, or waits for
 * a first arrival, lets arrivals settle and then starts every unit listed. Its exit status comes
 * from the tally once no run is left.
 */
#include "runs/multi_run.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "runs/exit_codes.h"
#include "core/update_sequence.h"
#include "core/device_link.h"
#include "ports/status_texts.h"

namespace lumo::runs {

void UnitRuns::SharedLifetime::UpdateStarted() {
    // Counts the updates under way across units, and the inner lifetime hears only the step from 0
    // to 1: three units starting give one UpdateStarted.
    if (under_way_++ == 0 && inner) inner->UpdateStarted();
}

void UnitRuns::SharedLifetime::UpdateEnded() {
    // The guard keeps an unmatched end from taking the count below zero. Going from 2 to 1 says
    // nothing; going from 1 to 0 calls inner's UpdateEnded.
    if (under_way_ > 0 && --under_way_ == 0 && inner) inner->UpdateEnded();
}

UnitRuns::UnitRuns(HidAccess& hid, Pause& pause, Clock& clock, UnitsOutput& output,
                   const RunSettings& settings, ClaimsMaker make_claims, StrandMaker make_strand)
    : hid_(hid),
      pause_(pause),
      clock_(clock),
      output_(output),
      settings_(settings),
      make_claims_(std::move(make_claims)),
      make_strand_(std::move(make_strand)) {
    // Each unit's settings are copied from settings_, so pointing the lifetime here makes every
    // unit's updates counted together before the caller's lifetime is told.
    lifetime_.inner = settings.update.lifetime;
    settings_.update.lifetime = &lifetime_;
}

void UnitRuns::Draw(const LiveTally& tally) {
    if (!output_.live()) return;
    std::vector<const UnitResult*> running;
    running.reserve(active_.size());
    // The results are pointed to, not copied; the vector lives only through this call.
    for (const auto& u : active_) running.push_back(&u->result());
    output_.Draw(running, tally, clock_.NowMs());
}

bool UnitRuns::OnTick() {
    listing_.Refresh(settings_.identities_aside && AnyStreaming());
    // A unit asked aside has answered: the runs hear of it as they hear of an arrival (the
    // unit they wait for may be back), after a listing that has it.
    const bool answered = listing_.TakeArrivals();
    if (answered) {
        // Listed again first, so that the answered units are in the listing the runs search when
        // they are told of an arrival; the result itself is not used.
        static_cast<void>(listing_.ListInterfaces());
        for (auto& u : active_) u->OnDeviceChange(kDeviceArrival);
    }
    // Each run's tick comes after any arrival notice given in the same tick.
    for (auto& u : active_) u->OnTick();
    return answered;
}

void UnitRuns::OnDeviceChange(unsigned event) {
    listing_.Refresh(settings_.identities_aside && AnyStreaming());
    for (auto& u : active_) u->OnDeviceChange(event);
}

UnitRun& UnitRuns::Add(const UnitEntry& entry, std::size_t slot) {
    auto u = std::make_unique<UnitRun>();
    u->entry = entry;
    u->slot = slot;
    u->hid = std::make_unique<OneUnitHid>(listing_, entry);
    u->report = output_.ForUnit(entry);
    if (make_claims_) u->claims = make_claims_();
    // A copy of the shared settings with the unit's own claim, so that one unit's settings never
    // touch another's.
    RunSettings s = settings_;
    s.update.claims = u->claims.get();
    s.several_units = true;
    if (make_strand_) u->strand = make_strand_();
    if (u->strand && settings_.replies_apart) u->hid->AwaitRepliesOn(u->strand.get());
    // Without a strand, the run pauses through the shared pause_ and holds every unit.
    u->run = std::make_unique<FlashRun>(*u->hid, u->strand ? *u->strand : pause_, clock_,
                                        *u->report, std::move(s));
    u->run->SetUnit(entry);
    active_.push_back(std::move(u));
    return *active_.back();
}

UnitEntry UnitRun::LastSeen() const {
    UnitEntry last = entry;
    const DeviceLinkState& link = run->tool().link_state();
    // Nothing opened yet: the entry as it was listed.
    if (link.openPath.empty()) return last;
    last.path = link.openPath;
    last.unit.port = link.openUnit.port;
    // A serial hidden from the run (shared with a twin) or not read this time is still its own.
    if (!link.openUnit.serial.empty()) last.unit.serial = link.openUnit.serial;
    return last;
}

void UnitRuns::CollectEnded(const std::function<void(UnitRun&)>& ended) {
    for (auto it = active_.begin(); it != active_.end();) {
        UnitRun& u = **it;
        // A run still going, or held, has no exit code yet and is kept.
        if (!u.exit_code()) {
            ++it;
            continue;
        }
        // Flushed before the result is handed on.
        u.report->Flush();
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

void UnitRuns::Abort(std::string_view cause) {
    for (auto& u : active_) {
        // StopBeforeStart comes first, so that units whose start report has not gone out are left
        // untouched; only then are the runs told to terminate.
        u->StopBeforeStart();
        u->OnTerminating(cause);
    }
}

void UnitRuns::Drain() {
    StopBeforeStart();
    // Only runs whose start report went out and that have not ended are counted.
    const auto streaming = static_cast<std::size_t>(std::count_if(
        active_.begin(), active_.end(), [](const auto& u) { return u->Streaming(); }));
    std::ostringstream text;
    ReportDraining(text, streaming);
    // The trailing newline that ReportDraining writes is cut off before the text goes to Notice.
    output_.Notice(text.str().substr(0, text.str().size() - 1));
}

void ReportDraining(std::ostream& err, std::size_t streaming) {
    err << "Stopping: no new unit is taken and units not started yet are left untouched; ";
    if (streaming == 0) {
        err << "none is being updated.";
    } else {
        // For example, 1 gives "the 1 unit … its update", and 2 gives "the 2 units … their
        // updates".
        err << "the " << streaming << (streaming == 1 ? " unit" : " units")
            << " being updated finish first. Press Ctrl-C again within 3 s to abort "
            << (streaming == 1 ? "its update" : "their updates")
            << " (the units are then left without complete firmware).";
    }
    err << '\n' << std::flush;
}

void UnitRun::Deliver(std::function<void()> call) {
    if (!strand) {
        call();
    } else if (strand->Paused() || !held_.empty()) {
        held_.push_back(std::move(call));
    } else {
        strand->Run(std::move(call));
    }
}

void UnitRun::DeliverHeld() {
    // Stops as soon as a delivered call pauses the strand again; the rest wait for a later tick.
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

void UnitRun::OnTick() {
    if (!strand) {
        run->OnTick();
        return;
    }
    // A paused call resumes first, then the held events go, and the tick comes after them. If the
    // strand is paused again, this tick is dropped rather than queued.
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
    // The cause is copied into the call, which may run after the caller's string_view is gone.
    Deliver([this, cause = std::string(cause)] { run->OnTerminating(cause); });
}

bool UnitRun::Held() const { return strand && (strand->Paused() || !held_.empty()); }

std::optional<int> UnitRun::exit_code() const {
    // Reported as ended only once no call is paused or waiting for the run.
    if (Held()) return std::nullopt;
    return run->exit_code();
}

void ReportNoUnits(RunReport& report) {
    report.Failed("no-device", std::string(text::kNotConnected),
                  "--all updates the units present when it starts (with --wait, when the first "
                  "one arrives): plug them in (hold HOME while plugging each in), then run "
                  "lumo-flash --all again.");
}

MultiRun::MultiRun(HidAccess& hid, Pause& pause, Clock& clock, UnitsOutput& output,
                   const std::vector<UnitEntry>& units, const RunSettings& settings,
                   const ClaimsMaker& make_claims, const StrandMaker& make_strand)
    : runs_(hid, pause, clock, output, settings, make_claims, make_strand),
      initial_(units),
      waiting_(units.empty()),
      wait_s_(settings.wait_s) {}

void MultiRun::Start(const std::vector<UnitEntry>& units, bool arrived) {
    // Indexed by the slot each run is given, which is its place in units.
    results_.resize(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        results_[i].unit = units[i];
        runs_.Add(units[i], i);
    }
    // Begun once all are made: a unit's first call may pause, and the loop goes on meanwhile.
    for (auto& u : runs_.active()) arrived ? u->BeginOnArrival() : u->Begin();
}

void MultiRun::Begin() {
    start_ms_ = runs_.clock().NowMs();
    // With no unit at the start, the wait is announced and a first look made at once.
    if (waiting_) {
        wait_begin_ms_ = runs_.clock().NowMs();
        runs_.output().Own().Waiting(wait_s_);
        Look();
        return;
    }
    Start(initial_, false);
}

void MultiRun::Look() {
    last_look_ms_ = runs_.clock().NowMs();
    const auto units = TryListUnits(runs_.hid());
    // A failed or empty listing leaves first_seen_ms_ as it was.
    if (units && !units->empty()) first_seen_ms_ = last_look_ms_;
}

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
        // For example, with the first unit seen at 1000 ms, the units are taken at the first tick
        // at or past 1000 + DEVICE_ARRIVAL_PAUSE_MS.
        if (first_seen_ms_) {
            // The others plugged in with the first one are all there by the end of the pause.
            if (now - *first_seen_ms_ >= DEVICE_ARRIVAL_PAUSE_MS) TakeUnits();
        } else if (static_cast<double>(now - wait_begin_ms_) >= wait_s_ * 1000.0) {
            // Reached only when no unit has been seen: a wait_s_ of 30 ends at the first tick
            // 30000 ms after wait_begin_ms_.
            ReportNoUnits(runs_.output().Own());
            EndWait(kExitNoDevice);
        } else if (now - last_look_ms_ >= kWaitSearchMs) {
            // A missed arrival notice (or a HID bus still starting) cannot leave units unseen.
            Look();
        }
        return;
    }
    // A first Ctrl-C whose window passed is told once. draining_ stays set, so the next Ctrl-C
    // drains again and opens a new window.
    if (interrupts_.Lapsed(now)) {
        runs_.output().Notice("No second Ctrl-C: the updates under way go on to their end.");
    }
    runs_.OnTick();
    Collect();
    runs_.Draw(Tally().Live(static_cast<unsigned>(runs_.active().size()), now - start_ms_));
}

UnitTally MultiRun::Tally() const {
    // In --list order, so that the first failure is the first unit's that was not updated.
    UnitTally tally(UnitTally::Kind::kAll);
    for (const UnitResult& r : results_) {
        // Units not ended yet are left out, so the tally grows as runs end.
        if (r.Ended()) tally.Add(r);
    }
    return tally;
}

void MultiRun::Collect() {
    runs_.CollectEnded([this](UnitRun& u) {
        // The slot is the unit's index in results_, so each result lands in its --list place.
        results_[u.slot] = u.result();
        // With the live view each unit's result goes above it as the unit ends.
        if (runs_.output().live()) runs_.output().ShowResult(u.result());
    });
}

void MultiRun::OnDeviceChange(unsigned event) {
    if (exit_code_) return;
    if (waiting_) {
        // Only a first arrival starts the settling; TakeUnits lists again at its end anyway.
        if (event == kDeviceArrival && !first_seen_ms_) Look();
        return;
    }
    runs_.OnDeviceChange(event);
}

void MultiRun::OnInterrupt() {
    if (exit_code_) return;
    if (waiting_) {
        // Nothing has started while waiting, so a Ctrl-C ends the wait at once.
        OnTerminating("Aborted by the user");
        return;
    }
    const bool second =
        interrupts_.OnInterrupt(runs_.clock().NowMs()) == InterruptPolicy::Step::kSecond;
    // Aborts only on a second Ctrl-C within the window. A first one, or one after the window
    // lapsed, drains again.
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
        runs_.output().Own().Failed("aborted", std::string(cause) + ".", "Nothing was written to a device.");
        EndWait(kExitAborted);
        return;
    }
    runs_.Abort(cause);
}

std::optional<int> MultiRun::exit_code() {
    // Once set, the status is kept, and the closing lines are shown only the first time.
    if (exit_code_) return exit_code_;
    if (waiting_) return std::nullopt;
    // Collected here too, so that runs that ended since the last tick are counted.
    Collect();
    if (!runs_.active().empty()) return std::nullopt;
    // The tally is in results_ order, so the status is that of the earliest listed unit that
    // failed, or success when none did.
    const int code = Tally().first_failure().value_or(kExitSuccess);
    exit_code_ = code;
    runs_.output().AllEnded(results_,
                            Tally().Summary("All units", runs_.clock().NowMs() - start_ms_));
    return exit_code_;
}

}  // namespace lumo::runs
