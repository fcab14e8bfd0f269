#include "runs/station.h"

#include <algorithm>
#include <string>
#include <vector>

#include "runs/exit_codes.h"

namespace lumo::runs {

namespace {

RunSettings AtStation(RunSettings settings) {
    settings.at_station = true;
    return settings;
}

}  // namespace

Station::Station(HidAccess& hid, Pause& pause, Clock& clock, UnitsOutput& output,
                 const RunSettings& settings, const ClaimsMaker& make_claims,
                 const StrandMaker& make_strand)
    : runs_(hid, pause, clock, output, AtStation(settings), make_claims, make_strand) {}

void Station::Begin() {
    start_ms_ = runs_.clock().NowMs();
    runs_.output().Notice(
        "lumo-flash: station: every Orvel-M8 plugged in in update mode is updated; Ctrl-C takes "
        "no new unit and ends the station once the units under way are done; a second one "
        "within 3 s aborts them.");
    last_look_ms_ = runs_.clock().NowMs();
    Look();
}

void Station::OnTick() {
    if (exit_code_) return;
    const std::uint64_t now = runs_.clock().NowMs();
    if (interrupts_.Lapsed(now) && !stopping_) {
        runs_.output().Notice(std::string("No second Ctrl-C: the updates under way go on to their end") +
                     (draining_ ? "; no new unit is taken." : "."));
    }
    const bool arrived = runs_.OnTick();
    Collect();
    runs_.Draw(Tally());
    if (draining_) {
        EndWhenStopped();
        return;
    }
    if (arrived || now - last_look_ms_ >= kWaitSearchMs) {
        last_look_ms_ = now;
        Look();
    }
}

void Station::OnDeviceChange(unsigned event) {
    if (exit_code_) return;
    // The runs first: a unit back from an unplug is its own run's, not a new one.
    runs_.OnDeviceChange(event);
    Collect();
    if (draining_) {
        EndWhenStopped();
        return;
    }
    last_look_ms_ = runs_.clock().NowMs();
    Look();
}

void Station::OnInterrupt() {
    if (exit_code_ || stopping_) return;
    const bool second =
        interrupts_.OnInterrupt(runs_.clock().NowMs()) == InterruptPolicy::Step::kSecond;
    if (runs_.active().empty()) {
        Stop("Aborted by the user");
        return;
    }
    if (draining_ && second) {
        Stop("Aborted by the user");
        return;
    }
    draining_ = true;
    runs_.Drain();
    EndWhenStopped();
}

void Station::OnTerminating(std::string_view cause) {
    if (exit_code_ || stopping_) return;
    Stop(cause);
}

bool Station::Known(const UnitEntry& unit) const {
    // A run's unit is its own wherever it reappears (on another port, say, found by its
    // serial): a second run would only meet the first one's claim.
    return std::any_of(ended_.begin(), ended_.end(),
                       [&](const EndedUnit& e) { return StillPluggedIn(e.unit, unit); }) ||
           std::any_of(runs_.active().begin(), runs_.active().end(),
                       [&](const auto& u) { return u->hid->Follows(unit); });
}

void Station::Look() {
    const auto units = TryListUnits(runs_.listing());
    if (!units) return;  // a listing that failed says nothing about who left
    std::erase_if(ended_, [&](const EndedUnit& e) {
        return std::none_of(units->begin(), units->end(),
                            [&](const UnitEntry& u) { return StillPluggedIn(e.unit, u); });
    });
    for (const UnitEntry& unit : *units) {
        if (Known(unit)) continue;
        runs_.Add(unit).BeginOnArrival();
    }
    Collect();
}

void Station::Collect() {
    runs_.CollectEnded([this](UnitRun& u) {
        const UnitResult& r = u.result();
        Ended(r);
        // Known until a listing no longer shows it, so that it is not updated twice: where the
        // run last had it, which is not where it began when it was moved mid-update.
        ended_.push_back({u.LastSeen(), r.Updated() || r.Untouched()
                                            ? std::nullopt
                                            : std::optional<UnitResult>(r)});
    });
}

void Station::Ended(const UnitResult& r) {
    runs_.output().ShowResult(r);
    if (r.Untouched()) return;  // never started: neither updated nor failed
    tally_.Add(r);
    if (stopping_ && !r.Updated() && r.exit == kExitAborted) aborted_ = true;
    runs_.output().StationTally(tally_);
}

LiveTally Station::Tally() {
    return tally_.Live(static_cast<unsigned>(runs_.active().size()),
                       runs_.clock().NowMs() - start_ms_);
}

void Station::Stop(std::string_view cause) {
    draining_ = true;
    stopping_ = true;
    runs_.Abort(cause);
    EndWhenStopped();
}

void Station::EndWhenStopped() {
    Collect();
    // A unit in a pause takes the stop when its pause is over (a tick after it).
    if (!runs_.active().empty()) return;
    exit_code_ = aborted_ ? kExitAborted : tally_.first_failure().value_or(kExitSuccess);
    ShowEnd();
}

void Station::ShowEnd() {
    RunSummary summary = tally_.Summary("Station ended", runs_.clock().NowMs() - start_ms_);
    std::vector<UnitResult> still_plugged;
    for (const EndedUnit& e : ended_) {
        if (e.failure) still_plugged.push_back(*e.failure);
    }
    for (FailedUnit& f : summary.failures) {
        f.still_plugged = std::any_of(still_plugged.begin(), still_plugged.end(),
                                      [&](const UnitResult& r) { return r.unit.id == f.id; });
    }
    runs_.output().StationEnded(summary, still_plugged, tally_, *exit_code_);
}

}  // namespace lumo::runs
