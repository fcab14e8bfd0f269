// lumo-flash --station, for a production line: runs until it is told to stop and updates each
// unit as it is plugged in, several at once, with the same per-unit runs as --all on one timer.
//
// A unit is known from the moment its update begins until it is seen gone: while its update
// runs, as whatever its run would take for it (core/same_unit.h: on another port too, found by
// its serial), also while it is pulled out and the run waits for it to come back; and after its
// run has ended, where the run last had it, so a unit left plugged in is never updated twice.
// Once a listing no longer shows it, it is forgotten, and plugging it in again updates it
// again. Every unit's end gives one result line and the running tally; the station's end gives
// the tally once more, and names the failed units still plugged in (not tried again until they
// are replugged).
//
// Stopping: the first Ctrl-C (SIGTERM, SIGHUP) takes no new unit, leaves a unit not started
// yet untouched (also one in its pause before the start report), and ends the station once the
// units being updated have finished; a second one within 3 s aborts them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runs/multi_run.h"
#include "runs/unit_tally.h"

namespace lumo::runs {

// A unit a station has taken and that is still plugged in after its run ended.
struct EndedUnit {
    UnitEntry unit;
    std::optional<UnitResult> failure;  // its result when it was not updated
};

class Station : public RunEvents {
  public:
    Station(HidAccess& hid, Pause& pause, Clock& clock, UnitsOutput& output,
            const RunSettings& settings, const ClaimsMaker& make_claims,
            const StrandMaker& make_strand = {});

    void OnResize(int columns, int rows) override { runs_.output().Resize(columns, rows); }

    // Updates the units present now.
    void Begin() override;
    // Besides the runs' ticks, a look for new units twice a second: an arrival notice that
    // was missed cannot leave a unit waiting.
    void OnTick() override;
    void OnDeviceChange(unsigned event) override;
    // With nothing under way the station ends at once; else the first one drains it (see
    // above) and a second within 3 s aborts the updates under way.
    void OnInterrupt() override;
    // Aborts the updates under way and ends the station (once a unit in a pause has taken it).
    void OnTerminating(std::string_view cause) override;

    // Once the station has ended: 0 when every unit it took was updated, kExitAborted when it
    // ended updates under way, else the status of the first unit (in the order they ended)
    // that was not updated.
    std::optional<int> exit_code() override { return exit_code_; }

    // Every unit whose run ended otherwise than updated counts as failed, refusals included.
    const UnitTally& tally() const { return tally_; }

  private:
    // Starts a run for each unit listed that is not known yet and forgets the ended ones that
    // are no longer listed.
    void Look();
    bool Known(const UnitEntry& unit) const;
    // The result line and tally of every run that has ended; the run is let go.
    void Collect();
    void Ended(const UnitResult& result);
    void Stop(std::string_view cause);
    // Ends the station once a stop came and every run has ended.
    void EndWhenStopped();
    void ShowEnd();
    LiveTally Tally();

    UnitRuns runs_;
    std::vector<EndedUnit> ended_;  // units updated (or refused) and still plugged in
    UnitTally tally_{UnitTally::Kind::kStation};
    std::uint64_t start_ms_ = 0;
    InterruptPolicy interrupts_;
    bool aborted_ = false;   // a stop aborted an update under way
    bool draining_ = false;  // no new units; the station ends when the last run has
    bool stopping_ = false;  // the updates under way were told to abort
    std::uint64_t last_look_ms_ = 0;
    std::optional<int> exit_code_;
};

}  // namespace lumo::runs
