/*
 * Folds records into one SummaryRow per day, station and image: attempts, distinct units, units
 * updated, first-pass updates, failures by reason and mean duration. Records are walked oldest
 * first, so first pass is judged on each unit's earliest attempt in its group. Rows come out in
 * key order: day, then station, then image.
 */
#include "records/summary.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace lumo::records {

std::size_t SummaryRow::FailedCount() const {
    std::size_t count = 0;
    for (const auto& [reason, n] : failed) count += n;
    return count;
}

// Gives text such as "timeout 2, verify 1", one "reason count" pair per reason in the container's
// order, or "-" when nothing failed.
std::string SummaryRow::FailedText() const {
    std::string text;
    for (const auto& [reason, n] : failed)
        text.append(text.empty() ? "" : ", ").append(reason).append(" ").append(std::to_string(n));
    return text.empty() ? "-" : text;
}

std::vector<SummaryRow> Summarize(const std::vector<Record>& records) {
    // Oldest first, so that a unit's first attempt in a group is met first.
    std::vector<const Record*> ordered;
    for (const Record& r : records) ordered.push_back(&r);
    // Compares started_at as text and keeps input order among equal times.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Record* a, const Record* b) {
        return a->started_at < b->started_at;
    });

    struct Group {
        SummaryRow row;
        std::set<std::string> units, updated;
        double duration_total_s = 0;
        std::size_t durations = 0;
    };
    std::map<std::tuple<std::string, std::string, std::string>, Group> groups;
    for (const Record* r : ordered) {
        // The first ten characters of started_at are taken as the day.
        const std::string day = r->started_at.substr(0, 10);
        Group& g = groups[{day, r->station, r->image}];
        g.row.day = day;
        g.row.station = r->station;
        g.row.image = r->image;
        ++g.row.attempts;
        // A unit counts as first pass only when its first record in the group is updated. Failed
        // then updated gives attempts 2, units_updated 1, first_pass 0.
        if (g.units.insert(r->unit).second && r->outcome == "updated") ++g.row.first_pass;
        // Running records count as attempts only. Other outcomes are failures, keyed by reason, or
        // by outcome when there is no reason.
        if (r->outcome == "updated") {
            g.updated.insert(r->unit);
        } else if (r->outcome != "running") {
            ++g.row.failed[r->reason.value_or(r->outcome)];
        }
        if (const auto ms = DurationMs(*r)) {
            g.duration_total_s += double(*ms) / 1000.0;
            ++g.durations;
        }
    }
    std::vector<SummaryRow> rows;
    for (auto& [key, g] : groups) {
        g.row.units = g.units.size();
        g.row.units_updated = g.updated.size();
        // The mean is over records that have a duration; with none, mean_duration_s keeps its
        // default.
        if (g.durations) g.row.mean_duration_s = g.duration_total_s / double(g.durations);
        rows.push_back(std::move(g.row));
    }
    return rows;
}

}  // namespace lumo::records
