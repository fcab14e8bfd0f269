// How lumo-flash shows several units' runs (--all, --station): each unit's lines marked with
// its ID ("[ID] " or "unit":"ID" in JSON), or on a terminal that takes it the live view, with
// each unit's warnings and the program's other notices above it; each unit's result line or
// JSON event; the closing table, tally and summary.
#pragma once

#include <iosfwd>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console_report.h"
#include "cli/live_view.h"
#include "cli/notice_lines.h"
#include "runs/units_output.h"

namespace lumo::cli {

using runs::UnitResult;
using runs::UnitTally;

// The result as a --json object: {"event":"unit-result","unit":…,"product":…,"exit":…,
// "result":…,"port":…,"serial":…,"reason":…}.
std::string UnitResultJson(const UnitResult& result);

// The result line of a unit: "[ID] result: updated (exit 0), port 1-2, serial M8V-000101",
// with the reason when it failed.
void PrintResultLine(std::ostream& out, const UnitResult& result);

class ConsoleUnits : public runs::UnitsOutput {
  public:
    // The terminal form's redrawn line cannot serve several units: a unit's report takes
    // `mode` kTerminal as kLines.
    ConsoleUnits(std::ostream& out, std::ostream& err, OutputMode mode);
    ~ConsoleUnits() override;
    ConsoleUnits(const ConsoleUnits&) = delete;
    ConsoleUnits& operator=(const ConsoleUnits&) = delete;

    // On a terminal that takes it: one live line per unit under way instead of each unit's
    // own lines (see LiveView), from now on. `notices`, when given, carries the program's
    // other lines: they go above the view too.
    void Watch(OutputForm form, int columns, int rows, NoticeLines* notices = nullptr);

    runs::RunReport& Own() override { return own_; }
    std::unique_ptr<runs::RunReport> ForUnit(const runs::UnitEntry& unit) override;
    bool live() const override { return view_ != nullptr; }
    // Above the live view, or on stderr.
    void Notice(std::string_view text) override;
    // Above the live view, or as a line (a JSON object with --json).
    void ShowResult(const UnitResult& result) override;
    void Draw(const std::vector<const UnitResult*>& running, const runs::LiveTally& tally,
              std::uint64_t now_ms) override;
    void Resize(int columns, int rows) override {
        if (view_) view_->SetSize(columns, rows);
    }
    void StationTally(const UnitTally& tally) override;
    void AllEnded(const std::vector<UnitResult>& results, const RunSummary& summary) override;
    void StationEnded(const RunSummary& summary,
                      const std::vector<UnitResult>& failed_still_plugged, const UnitTally& tally,
                      int exit_code) override;

  private:
    bool json() const { return mode_ == OutputMode::kJson; }
    // Ends the live view; the closing lines follow it, in its colour.
    void CloseView();
    void PrintTable(const std::vector<UnitResult>& results);
    void PrintTally(const char* event, const UnitTally& tally, int exit_code = 0);

    std::ostream& out_;
    std::ostream& err_;
    OutputMode mode_;
    ConsoleReport own_;  // the runs' own lines, in the form asked for
    std::unique_ptr<LiveView> view_;
    NoticeLines* notices_ = nullptr;
    std::ostream quiet_{nullptr};  // a unit's progress lines while the live view shows it
    // A unit's warnings and advice while the live view shows it: above the view.
    NoticeLines above_buf_{err_};
    std::ostream above_{&above_buf_};
};

}  // namespace lumo::cli
