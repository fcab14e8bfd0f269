#include "records/report/line_figures.h"

#include <algorithm>

#include "core/update_sequence.h"
#include "records/utc_time.h"

namespace lumo::records {

std::int64_t FloorMs(std::uint64_t blocks) {
    return static_cast<std::int64_t>(blocks) * UPDATE_TIMER_PERIOD_MS + UPDATE_REPLY_PAUSE_MS +
           UPDATE_FINISH_PAUSE_MS;
}

std::size_t NearestRank(std::size_t count, unsigned percent) {
    return (count * percent + 99) / 100;
}

bool IsFailure(const std::string& outcome) {
    return outcome != "updated" && outcome != "running";
}

std::string ReasonOf(const Record& record) { return record.reason.value_or(record.outcome); }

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
    if (first_.empty() || r.started_at < first_) first_ = r.started_at;
    if (r.started_at > last_) last_ = r.started_at;

    const bool updated = r.outcome == "updated";
    Attempt at;
    at.started_ms = ParseUtcMs(r.started_at).value_or(0);
    IdBits(r.id, at.id_high, at.id_low);
    at.updated = updated;
    for (Station* s : {&stations_[r.station], &all_}) {
        ++s->attempts;
        if (IsFailure(r.outcome)) {
            ++s->failed;
            ++s->reasons[ReasonOf(r)];
        }
    }
    const auto took = updated ? DurationMs(r) : std::nullopt;
    if (took && *took >= 0) {
        ++stations_[r.station].times[*took];
        ++all_.times[*took];
        ++times_[{r.image, r.blocks, r.station, *took / 1000}];
    }
    if (updated) ++hours_[{r.started_at.substr(0, 13), r.station}];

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
        const auto [it, fresh] = day_units_.try_emplace({r.started_at.substr(0, 10), r.station, r.unit});
        if (fresh || at.Before(it->second)) it->second = at;
    }
    {
        const auto [it, fresh] = last_attempt_.try_emplace(r.unit);
        if (fresh || it->second.at.Before(at))
            it->second = Last{at, r.station, r.outcome, ReasonOf(r), r.started_at, r.serial,
                              r.port};
    }
}

LineFigures LineTally::Figures() const {
    LineFigures f;
    f.records = records_;
    f.first_started = first_;
    f.last_started = last_;

    const auto fill = [](StationFigures& out, const Station& s) {
        out.attempts = s.attempts;
        out.failed = s.failed;
        SetTimes(s.times, out);
    };
    fill(f.all, all_);
    for (const auto& [name, s] : stations_) {
        StationFigures out;
        out.station = name;
        fill(out, s);
        f.stations.push_back(std::move(out));
    }
    const auto station = [&](const std::string& name) -> StationFigures& {
        return *std::find_if(f.stations.begin(), f.stations.end(),
                             [&](const StationFigures& s) { return s.station == name; });
    };
    for (const auto& [key, u] : station_units_) {
        StationFigures& s = station(key.first);
        ++s.units;
        s.units_updated += u.updated;
        s.first_pass += u.first.updated;
    }
    for (const auto& [unit, u] : units_) {
        ++f.all.units;
        f.all.units_updated += u.updated;
        f.all.first_pass += u.first.updated;
    }
    for (const auto& [key, first] : day_units_) {
        const auto& [day, name, unit] = key;
        if (f.days.empty() || f.days.back().day != day || f.days.back().station != name)
            f.days.push_back({day, name, 0, 0});
        ++f.days.back().units;
        f.days.back().first_pass += first.updated;
    }
    for (const auto& [key, n] : hours_) f.hours.push_back({key.first, key.second, n});
    for (const auto& [name, s] : stations_)
        for (const auto& [reason, n] : s.reasons) f.reasons.push_back({name, reason, n});
    for (const auto& [key, n] : times_) {
        const auto& [image, blocks, name, second] = key;
        f.times.push_back({image, blocks, name, second, n});
    }
    for (const auto& [unit, last] : last_attempt_) {
        if (!IsFailure(last.outcome)) continue;
        f.actions.push_back({unit, last.serial, last.port, last.station, last.started_at,
                             last.reason});
    }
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
    f.all.not_updated = f.actions.size();
    for (StationFigures& s : f.stations) {
        s.not_updated = static_cast<std::size_t>(
            std::count_if(f.actions.begin(), f.actions.end(),
                          [&](const ActionItem& a) { return a.station == s.station; }));
    }
}

LineFigures RecordStore::Figures(const RecordFilter& filter) {
    RecordFilter every = filter;
    every.limit = 0;
    LineTally tally;
    for (const Record& r : Find(every)) tally.Add(r);
    return tally.Figures();
}

}  // namespace lumo::records
