/*
 * Sums records into LineFigures. LineTally::Add updates per-station counts and histograms at once.
 * Per unit it keeps only small Attempt values (the earliest per station, per unit and per day) and
 * the latest attempt with the texts an action item needs. FoldInto turns those per-unit maps into
 * unit counts, and EndUnit folds them into ended_ and clears them. Figures joins ended_ with the
 * units still held, builds the lists and passes them to CompleteFigures, which sorts them and
 * fills each station's not_updated from the action list.
 */
#include "records/report/line_figures.h"

#include <algorithm>

#include "core/update_sequence.h"
#include "records/utc_time.h"

namespace lumo::records {

// Example: 100 blocks take 100 timer periods plus both pauses; FloorMs(0) is the pauses alone.
std::int64_t FloorMs(std::uint64_t blocks) {
    return static_cast<std::int64_t>(blocks) * UPDATE_TIMER_PERIOD_MS + UPDATE_REPLY_PAUSE_MS +
           UPDATE_FINISH_PAUSE_MS;
}

// Rounds count * percent / 100 up. With 10 values the median is rank 5 and the 95th percentile
// rank 10; with 21 values they are 11 and 20.
std::size_t NearestRank(std::size_t count, unsigned percent) {
    return (count * percent + 99) / 100;
}

// Any outcome other than these two counts as a failure, including one this code has never seen.
bool IsFailure(const std::string& outcome) {
    return outcome != "updated" && outcome != "running";
}

std::string ReasonOf(const Record& record) { return record.reason.value_or(record.outcome); }

// Walks the times from shortest up, adding counts until each rank is reached. With {1000: 3, 2000:
// 1}, timed is 4, median rank 2 is reached at 1000 and rank 4 at 2000. median_ms and p95_ms are
// set only while unset, so they must be empty on entry; with no times both stay empty.
void SetTimes(const std::map<std::int64_t, std::size_t>& times, StationFigures& f) {
    f.timed = 0;
    for (const auto& [ms, n] : times) f.timed += n;
    if (!f.timed) return;
    const std::size_t median = NearestRank(f.timed, 50), p95 = NearestRank(f.timed, 95);
    std::size_t seen = 0;
    for (const auto& [ms, n] : times) {
        seen += n;
        if (!f.median_ms && seen >= median) f.median_ms = ms;
        if (!f.p95_ms && seen >= p95) f.p95_ms = ms;
    }
}

namespace {

// A UUID's hex digits as a 128-bit number, which orders as the text does.
void IdBits(const std::string& id, std::uint64_t& high, std::uint64_t& low) {
    // Unlike KeyOf, this skips any non-hex character instead of giving up, and stops after 32
    // digits. high and low must be zero on entry, as Attempt's are by default.
    int digits = 0;
    for (const char c : id) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        std::uint64_t& half = digits < 16 ? high : low;
        half = (half << 4) | static_cast<std::uint64_t>(v);
        if (++digits == 32) break;
    }
}

}  // namespace

void LineTally::Add(const Record& r) {
    ++records_;
    // first_ and last_ are the smallest and largest started_at compared as text; an empty first_
    // means no record yet.
    if (first_.empty() || r.started_at < first_) first_ = r.started_at;
    if (r.started_at > last_) last_ = r.started_at;

    const bool updated = r.outcome == "updated";
    Attempt at;
    // A started_at that does not parse counts as 0 ms, so that attempt sorts before every other.
    at.started_ms = ParseUtcMs(r.started_at).value_or(0);
    IdBits(r.id, at.id_high, at.id_low);
    at.updated = updated;
    // Each attempt counts twice: once for its station and once for all.
    for (Station* s : {&stations_[r.station], &all_}) {
        ++s->attempts;
        if (IsFailure(r.outcome)) {
            ++s->failed;
            ++s->reasons[ReasonOf(r)];
        }
    }
    // Only attempts that updated the unit and took 0 ms or more are timed. The bucket is the whole
    // second, so 12345 ms falls in second 12.
    const auto took = updated ? DurationMs(r) : std::nullopt;
    if (took && *took >= 0) {
        ++stations_[r.station].times[*took];  // all stations' are summed from these
        const std::int64_t second = *took / 1000;
        // A tuple of references, compared through std::less<>, finds an existing entry without
        // copying the texts; the key is copied only on emplace.
        const auto key = std::tie(r.image, r.blocks, r.station, second);
        if (const auto it = times_.find(key); it != times_.end()) {
            ++it->second;
        } else {
            times_.emplace(key, 1);
        }
    }
    if (updated) {
        // The first 13 characters are the hour; only updated attempts count, so hours with only
        // failures have no entry.
        const std::string_view hour = std::string_view(r.started_at).substr(0, 13);
        const auto key = std::tuple<std::string_view, std::string_view>(hour, r.station);
        if (const auto it = hours_.find(key); it != hours_.end()) {
            ++it->second;
        } else {
            hours_.emplace(std::tuple<std::string, std::string>(hour, r.station), 1);
        }
    }

    // Keeps the earliest attempt (by start, then ID) and whether any attempt updated the unit;
    // first-pass yield reads first.updated.
    const auto note = [&](UnitHere& u, bool fresh) {
        if (fresh || at.Before(u.first)) u.first = at;
        u.updated = u.updated || updated;
    };
    {
        const auto [it, fresh] = station_units_.try_emplace({r.station, r.unit});
        note(it->second, fresh);
    }
    {
        const auto [it, fresh] = units_.try_emplace(r.unit);
        note(it->second, fresh);
    }
    {
        // The first 10 characters are the UTC day; a station's first attempt of that day decides
        // its first pass for the day.
        const auto [it, fresh] = day_units_.try_emplace({r.started_at.substr(0, 10), r.station, r.unit});
        if (fresh || at.Before(it->second)) it->second = at;
    }
    {
        const auto [it, fresh] = last_attempt_.try_emplace(r.unit);
        // Replaced only by a strictly later attempt, so of two with the same start and ID the
        // first one added stays.
        if (fresh || it->second.at.Before(at))
            it->second = Last{at, r.station, r.outcome, ReasonOf(r), r.started_at, r.serial,
                              r.port};
    }
}

// Adds one unit per map entry, so a unit whose records straddle an EndUnit counts twice. Only a
// unit whose last attempt failed goes on the action list; one still running does not.
void LineTally::FoldInto(Sums& sums) const {
    for (const auto& [key, u] : station_units_) {
        Units& s = sums.stations[key.first];
        ++s.units;
        s.updated += u.updated;
        s.first_pass += u.first.updated;
    }
    for (const auto& [unit, u] : units_) {
        ++sums.all.units;
        sums.all.updated += u.updated;
        sums.all.first_pass += u.first.updated;
    }
    for (const auto& [key, first] : day_units_) {
        const auto& [day, name, unit] = key;
        Units& d = sums.days[{day, name}];
        ++d.units;
        d.first_pass += first.updated;
    }
    for (const auto& [unit, last] : last_attempt_) {
        if (!IsFailure(last.outcome)) continue;
        sums.actions.push_back({unit, last.serial, last.port, last.station, last.started_at,
                                last.reason});
    }
}

// Call only after all of a unit's records are in. The maps are cleared, so a later record of the
// same unit would start that unit afresh.
void LineTally::EndUnit() {
    FoldInto(ended_);
    station_units_.clear();
    units_.clear();
    day_units_.clear();
    last_attempt_.clear();
}

LineFigures LineTally::Figures() const {
    LineFigures f;
    f.records = records_;
    f.first_started = first_;
    f.last_started = last_;
    // Works on a copy of ended_, so Figures can be called at any time without ending the units
    // held.
    Sums sums = ended_;
    FoldInto(sums);

    const auto fill = [](StationFigures& out, const Station& s, const Units& u) {
        out.attempts = s.attempts;
        out.failed = s.failed;
        out.units = u.units;
        out.units_updated = u.updated;
        out.first_pass = u.first_pass;
        // all_ has no times, so for the all row this leaves timed at 0; the stations' summed times
        // below replace it.
        SetTimes(std::map<std::int64_t, std::size_t>(s.times.begin(), s.times.end()), out);
    };
    fill(f.all, all_, sums.all);
    std::map<std::int64_t, std::size_t> all_times;
    for (const auto& [name, s] : stations_)
        for (const auto& [ms, n] : s.times) all_times[ms] += n;
    SetTimes(all_times, f.all);
    for (const auto& [name, s] : stations_) {
        StationFigures out;
        out.station = name;
        fill(out, s, sums.stations[name]);
        f.stations.push_back(std::move(out));
    }
    for (const auto& [key, u] : sums.days)
        f.days.push_back({key.first, key.second, u.units, u.first_pass});
    for (const auto& [key, n] : hours_)
        f.hours.push_back({std::get<0>(key), std::get<1>(key), n});
    for (const auto& [name, s] : stations_)
        for (const auto& [reason, n] : s.reasons) f.reasons.push_back({name, reason, n});
    for (const auto& [key, n] : times_) {
        const auto& [image, blocks, name, second] = key;
        f.times.push_back({image, blocks, name, second, n});
    }
    f.actions = std::move(sums.actions);
    CompleteFigures(f);
    return f;
}

void CompleteFigures(LineFigures& f) {
    std::sort(f.stations.begin(), f.stations.end(),
              [](const auto& a, const auto& b) { return a.station < b.station; });
    std::sort(f.hours.begin(), f.hours.end(), [](const auto& a, const auto& b) {
        return std::tie(a.hour, a.station) < std::tie(b.hour, b.station);
    });
    std::sort(f.days.begin(), f.days.end(), [](const auto& a, const auto& b) {
        return std::tie(a.day, a.station) < std::tie(b.day, b.station);
    });
    std::sort(f.reasons.begin(), f.reasons.end(), [](const auto& a, const auto& b) {
        return std::tie(a.station, a.reason) < std::tie(b.station, b.reason);
    });
    std::sort(f.times.begin(), f.times.end(), [](const auto& a, const auto& b) {
        return std::tie(a.image, a.blocks, a.station, a.second) <
               std::tie(b.image, b.blocks, b.station, b.second);
    });
    std::sort(f.actions.begin(), f.actions.end(), [](const auto& a, const auto& b) {
        return std::tie(a.started_at, a.unit) < std::tie(b.started_at, b.unit);
    });
    // The string_view keys point into f.actions, which is not changed after this.
    f.all.not_updated = f.actions.size();
    std::map<std::string_view, std::size_t> not_updated;
    for (const ActionItem& a : f.actions) ++not_updated[a.station];
    for (StationFigures& s : f.stations) {
        const auto it = not_updated.find(s.station);
        s.not_updated = it == not_updated.end() ? 0 : it->second;
    }
}

// The pointers and views refer to elements of records, which is only read. When two records share
// both start and ID, the first one stays.
std::vector<Record> NotUpdated(const std::vector<Record>& records) {
    const auto later = [](const Record& a, const Record& b) {
        return std::tie(a.started_at, a.id) > std::tie(b.started_at, b.id);
    };
    std::map<std::string_view, const Record*> last;
    for (const Record& r : records) {
        const auto [it, fresh] = last.try_emplace(r.unit, &r);
        if (!fresh && later(r, *it->second)) it->second = &r;
    }
    std::vector<Record> out;
    for (const auto& [unit, r] : last)
        if (IsFailure(r->outcome)) out.push_back(*r);
    // The same order as later, so the newest come first.
    std::sort(out.begin(), out.end(), later);
    return out;
}

LineFigures RecordStore::Figures(const RecordFilter& filter) {
    // Sets the caller's limit to 0, the value the list command also passes to list every record.
    // Without EndUnit calls the tally holds every unit until Figures.
    RecordFilter every = filter;
    every.limit = 0;
    LineTally tally;
    for (const Record& r : Find(every)) tally.Add(r);
    return tally.Figures();
}

}  // namespace lumo::records
