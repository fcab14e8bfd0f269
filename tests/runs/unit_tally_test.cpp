// What --all and a station count alike and where they differ on purpose: units a stop left
// untouched, units that come again, and which failure gives the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs/exit_codes.h"
#include "runs/unit_tally.h"

namespace lumo::runs {
namespace {

// Serial and ID are the same string and the port is always "1-2". On kExitSuccess the reason is
// blank; any other exit keeps the given reason, or "timeout" when none is given, so Ended("C",
// kExitFailed) fails with "timeout".
UnitResult Ended(const std::string& serial, int exit, const std::string& reason = "") {
    UnitResult r;
    r.unit.id = serial;
    r.unit.unit = {"1-2", serial};
    r.exit = exit;
    r.reason = exit == kExitSuccess ? "" : (reason.empty() ? "timeout" : reason);
    return r;
}

// Expected outcome of feeding `results` to one tally of `kind`: counts, the exit of the first
// failure (nullopt when none failed), the first-pass yield (nullopt where that kind gives none)
// and the summary's failure reasons, in order.
struct TallyCase {
    const char* name;
    UnitTally::Kind kind;
    std::vector<UnitResult> results;  // in the order they are added
    unsigned updated, failed;
    std::optional<int> first_failure;
    std::optional<double> first_pass_yield;
    std::vector<std::string> failure_reasons;
};

class UnitTallyCases : public ::testing::TestWithParam<TallyCase> {};

// Adds the results in order, then checks the counts, the live figures and the summary against the
// case. With Live(3, 3'600'000), units per hour is expected to equal updated plus failed, so the
// retry case (2 + 1) expects 3.0.
TEST_P(UnitTallyCases, CountsAsItsKindDoes) {
    const TallyCase& c = GetParam();
    UnitTally tally(c.kind);
    for (const UnitResult& r : c.results) tally.Add(r);
    EXPECT_EQ(tally.updated(), c.updated);
    EXPECT_EQ(tally.failed(), c.failed);
    EXPECT_EQ(tally.first_failure(), c.first_failure);
    const LiveTally live = tally.Live(3, 3'600'000);
    EXPECT_EQ(live.running, 3u);
    EXPECT_EQ(live.first_pass_yield, c.first_pass_yield);
    EXPECT_EQ(live.units_per_hour, double(c.updated + c.failed));
    const RunSummary summary = tally.Summary("heading", 42);
    std::vector<std::string> reasons;
    for (const FailedUnit& f : summary.failures) reasons.push_back(f.reason);
    EXPECT_EQ(reasons, c.failure_reasons);
    EXPECT_EQ(summary.updated, c.updated);
    EXPECT_EQ(summary.failed, c.failed);
}

// A unit a stop left untouched: aborted with kNotStartedReason. kAll counts it as failed and lists
// "not started"; kStation leaves it out of both.
UnitResult Untouched(const std::string& serial) {
    return Ended(serial, kExitAborted, kNotStartedReason);
}

// Worked yields for kStation: case two has A updated and C failed, so 1 of 2 passed first time,
// giving 0.5. Case three has A failing then updating and B updating: 2 updated, 1 failed, and only
// B passed on its first go, so 0.5 again. Failure reasons follow the order the results were added.
const TallyCase kCases[] = {
    {"all_untouched_is_not_updated", UnitTally::Kind::kAll,
     {Ended("A", kExitSuccess), Untouched("B"), Ended("C", kExitFailed)},
     1, 2, kExitAborted, std::nullopt, {"not started", "timeout"}},
    {"station_leaves_untouched_out", UnitTally::Kind::kStation,
     {Ended("A", kExitSuccess), Untouched("B"), Ended("C", kExitFailed)},
     1, 1, kExitFailed, 0.5, {"timeout"}},
    // A failed unit updated on its second go: one unit attempted twice, not two units.
    {"station_knows_a_retry_by_its_serial", UnitTally::Kind::kStation,
     {Ended("A", kExitFailed, "unplugged"), Ended("A", kExitSuccess), Ended("B", kExitSuccess)},
     2, 1, kExitFailed, 0.5, {"unplugged"}},
    {"all_first_failure_is_the_first_added", UnitTally::Kind::kAll,
     {Ended("A", kExitSuccess), Ended("B", kExitUnitBusy, "busy"), Ended("C", kExitFailed)},
     1, 2, kExitUnitBusy, std::nullopt, {"busy", "timeout"}},
    {"nothing_ended", UnitTally::Kind::kStation, {}, 0, 0, std::nullopt, std::nullopt, {}},
};

// Each case's name becomes its test name, so names must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Kinds, UnitTallyCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::runs
