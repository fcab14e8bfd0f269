/*
 * Counts each ended unit as updated or failed, and keeps the first failure's exit status and up to
 * 200 failed units for the summary. A station also counts first attempts by serial. Live and
 * Summary only read these counts.
 */
#include "runs/unit_tally.h"

#include "runs/exit_codes.h"

namespace lumo::runs {

void UnitTally::Add(const UnitResult& r) {
    const bool untouched = r.Untouched();
    // A station skips a unit a stop left untouched, while --all counts it as failed with the
    // reason "not started".
    if (untouched && kind_ == Kind::kStation) return;  // never started: neither updated nor failed
    if (kind_ == Kind::kStation) {
        // A shared serial counts as no serial, so that unit is always a first attempt and is never
        // kept.
        const std::string& serial = r.unit.serial_shared ? std::string() : r.unit.unit.serial;
        // If serial S failed once, a later result for S is not a first attempt, so the yield
        // counts S only once.
        if (serial.empty() || !failed_serials_.contains(serial)) {
            ++first_attempts_;
            if (r.Updated()) ++first_pass_;
        }
        if (!r.Updated() && !serial.empty()) failed_serials_.insert(serial);
    }
    if (r.Updated()) {
        ++updated_;
        return;
    }
    ++failed_;
    if (!first_failure_) first_failure_ = r.exit.value_or(kExitFailed);
    if (failures_.size() < kFailuresShown) {
        failures_.push_back({r.unit.id, r.unit.unit.port, r.unit.unit.serial,
                             untouched ? "not started" : r.reason, false});
    }
}

LiveTally UnitTally::Live(unsigned running, std::uint64_t elapsed_ms) const {
    LiveTally t;
    t.updated = updated_;
    t.failed = failed_;
    t.running = running;
    t.units_per_hour = UnitsPerHour(updated_ + failed_, elapsed_ms);
    // Only a station adds first attempts, so --all never shows a yield.
    if (first_attempts_) t.first_pass_yield = double(first_pass_) / first_attempts_;
    return t;
}

RunSummary UnitTally::Summary(std::string heading, std::uint64_t duration_ms) const {
    RunSummary summary;
    summary.heading = std::move(heading);
    summary.updated = updated_;
    summary.failed = failed_;
    summary.failures = failures_;
    summary.duration_ms = duration_ms;
    return summary;
}

std::optional<double> UnitsPerHour(unsigned units, std::uint64_t elapsed_ms) {
    if (elapsed_ms == 0) return std::nullopt;
    // For example, 10 units over 1,800,000 ms gives 10 × 3,600,000 / 1,800,000 = 20 per hour.
    return units * 3'600'000.0 / static_cast<double>(elapsed_ms);
}

}  // namespace lumo::runs
