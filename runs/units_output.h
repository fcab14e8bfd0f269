// What several units' runs (--all, a station) tell as they go, in whatever form the front end
// gives it: each unit's own report, notices, each unit's result as it ends, the units under way
// at every tick, and the closing lines. The runs decide what happened; this decides how it
// looks (lumo-flash: tagged lines, JSON events or the live view).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "runs/run_report.h"
#include "runs/unit_result.h"
#include "runs/unit_tally.h"
#include "runs/units.h"

namespace lumo::runs {

class UnitsOutput {
  public:
    virtual ~UnitsOutput() = default;

    // The report of the runs as a whole (the wait for the first unit of --all).
    virtual RunReport& Own() = 0;
    // The report of one unit's run, its lines marked as that unit's.
    virtual std::unique_ptr<RunReport> ForUnit(const UnitEntry& unit) = 0;

    // Whether the units under way are shown live (Draw), each result as its unit ends.
    virtual bool live() const = 0;
    // A line for the person watching.
    virtual void Notice(std::string_view text) = 0;
    // A unit's run has ended.
    virtual void ShowResult(const UnitResult& result) = 0;
    // At every tick: the units under way and the tally so far (`now_ms` on the runs' clock).
    virtual void Draw(const std::vector<const UnitResult*>& running, const LiveTally& tally,
                      std::uint64_t now_ms) = 0;
    // The front end's view has a new size.
    virtual void Resize(int /*columns*/, int /*rows*/) {}

    // A station's tally after a unit ended.
    virtual void StationTally(const UnitTally& tally) = 0;
    // The end of --all: every unit's result in --list order, and the summary.
    virtual void AllEnded(const std::vector<UnitResult>& results, const RunSummary& summary) = 0;
    // The end of a station: the summary (its failed units still plugged in marked), those
    // units' results, the tally and the station's exit status.
    virtual void StationEnded(const RunSummary& summary,
                              const std::vector<UnitResult>& failed_still_plugged,
                              const UnitTally& tally, int exit_code) = 0;
};

}  // namespace lumo::runs
