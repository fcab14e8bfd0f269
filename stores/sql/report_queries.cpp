#include "stores/sql/report_queries.h"

#include <charconv>
#include <map>

namespace lumo::records {

namespace {

// The matching rows, with the columns every query below reads: `f`, and `g`, which is either
// the station (per station) or one value for all. Times come out in the form records write.
std::string Matching(const SqlDialect& d, const RecordFilter& filter, bool per_station,
                     std::vector<std::string>& params) {
    std::string where;
    const auto add = [&](const char* column, const std::optional<std::string>& value,
                         const char* op = " = ", const char* type = "") {
        if (!value) return;
        params.push_back(*value);
        where += (where.empty() ? " WHERE " : " AND ") + std::string(column) + op +
                 d.Param(params.size(), type);
    };
    add("serial", filter.serial);
    add("unit", filter.unit);
    add("station", filter.station);
    add("outcome", filter.outcome);
    add("host", filter.host);
    add("started_at", filter.since, " >= ", "timestamptz");

    const auto utc = [&](const char* format) {
        return "to_char(started_at AT TIME ZONE 'UTC', '" + std::string(format) + "')";
    };
    const std::string started =
        d.postgres ? utc("YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"") : "started_at";
    const std::string day = d.postgres ? utc("YYYY-MM-DD") : "substr(started_at, 1, 10)";
    const std::string hour = d.postgres ? utc("YYYY-MM-DD\"T\"HH24") : "substr(started_at, 1, 13)";
    const std::string took =
        d.postgres ? "CAST(round(EXTRACT(EPOCH FROM (ended_at - started_at)) * 1000) AS bigint)"
                   : "CAST(round((julianday(ended_at) - julianday(started_at)) * 86400000.0) "
                     "AS INTEGER)";
    return "WITH f AS (SELECT id, started_at, station, unit, serial, port, image, blocks, "
           "outcome, coalesce(reason, outcome) AS why, " +
           started + " AS started, " + day + " AS day, " + hour + " AS hour, " +
           "CASE WHEN ended_at IS NULL THEN NULL ELSE " + took + " END AS took, " +
           (per_station ? "station" : "''") + " AS g FROM records" + where + ") ";
}

// Of each group of rows, the one attempt that started first (or last): the earliest (latest),
// then the lowest (highest) ID, with `columns` of it. SQLite takes a row's other columns from
// the row that gives a group its min() or max(), which sorts once and is far quicker than its
// window functions; PostgreSQL numbers the rows.
std::string Firsts(const SqlDialect& d, const std::string& group, const std::string& columns,
                   bool last = false) {
    if (!d.postgres) {
        return "(SELECT " + group + ", " + columns + ", " + (last ? "max" : "min") +
               "(started_at || id) FROM f GROUP BY " + group + ") AS t";
    }
    const char* order = last ? "started_at DESC, id DESC" : "started_at, id";
    return "(SELECT " + group + ", " + columns + " FROM (SELECT " + group + ", " + columns +
           ", row_number() OVER (PARTITION BY " + group + " ORDER BY " + order +
           ") AS n FROM f) AS r WHERE n = 1) AS t";
}

constexpr const char* kFailure = "outcome NOT IN ('updated', 'running')";

std::size_t Count(const std::optional<std::string>& text) {
    std::size_t value = 0;
    if (text) std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

std::int64_t Number(const std::optional<std::string>& text) {
    std::int64_t value = 0;
    if (text) std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

// The headline figures, per station or of all.
void Headline(const SqlDialect& d, const RecordFilter& filter, const RunQuery& run,
              bool per_station, std::map<std::string, StationFigures>& out,
              LineFigures& figures) {
    std::vector<std::string> params;
    const std::string with = Matching(d, filter, per_station, params);
    for (const Row& row : run(with + "SELECT g, count(*), "
                                     "sum(CASE WHEN " + std::string(kFailure) + " THEN 1 ELSE 0 END), "
                                     "count(DISTINCT unit), "
                                     "count(DISTINCT CASE WHEN outcome = 'updated' THEN unit END), "
                                     "min(started), max(started) FROM f GROUP BY g",
                              params)) {
        StationFigures& s = out[row[0].value_or("")];
        s.station = per_station ? row[0].value_or("") : "";
        s.attempts = Count(row[1]);
        s.failed = Count(row[2]);
        s.units = Count(row[3]);
        s.units_updated = Count(row[4]);
        if (!per_station) {
            figures.records = s.attempts;
            figures.first_started = row[5].value_or("");
            figures.last_started = row[6].value_or("");
        }
    }
    // A unit's first attempt at the station (or anywhere): the earliest, then the lowest ID.
    for (const Row& row : run(with + "SELECT g, sum(CASE WHEN outcome = 'updated' THEN 1 "
                                     "ELSE 0 END) FROM " + Firsts(d, "g, unit", "outcome") +
                                     " GROUP BY g",
                              params)) {
        out[row[0].value_or("")].first_pass = Count(row[1]);
    }
}

}  // namespace

LineFigures FiguresFromSql(const SqlDialect& d, const RecordFilter& filter, const RunQuery& run) {
    LineFigures figures;
    std::map<std::string, StationFigures> all, stations;
    Headline(d, filter, run, false, all, figures);
    Headline(d, filter, run, true, stations, figures);
    if (!all.empty()) figures.all = all.begin()->second;
    figures.all.station.clear();

    std::vector<std::string> params;
    const std::string with = Matching(d, filter, true, params);
    // How many updates took each time, per station: the median and 95th percentile are read
    // from these counts, and those of all stations from their sum.
    std::map<std::int64_t, std::size_t> all_times;
    std::map<std::string, std::map<std::int64_t, std::size_t>> station_times;
    for (const Row& row : run(with + "SELECT station, took, count(*) FROM f "
                                     "WHERE outcome = 'updated' AND took >= 0 "
                                     "GROUP BY station, took",
                              params)) {
        station_times[row[0].value_or("")][Number(row[1])] += Count(row[2]);
        all_times[Number(row[1])] += Count(row[2]);
    }
    SetTimes(all_times, figures.all);
    for (auto& [name, s] : stations) {
        SetTimes(station_times[name], s);
        figures.stations.push_back(std::move(s));
    }
    for (const Row& row : run(with + "SELECT hour, station, count(*) FROM f "
                                     "WHERE outcome = 'updated' GROUP BY hour, station",
                              params)) {
        figures.hours.push_back({row[0].value_or(""), row[1].value_or(""), Count(row[2])});
    }
    for (const Row& row : run(with + "SELECT day, station, count(*), "
                                     "sum(CASE WHEN outcome = 'updated' THEN 1 ELSE 0 END) FROM " +
                                  Firsts(d, "day, station, unit", "outcome") +
                                  " GROUP BY day, station",
                              params)) {
        figures.days.push_back(
            {row[0].value_or(""), row[1].value_or(""), Count(row[2]), Count(row[3])});
    }
    for (const Row& row : run(with + "SELECT station, why, count(*) FROM f WHERE " + kFailure +
                                  " GROUP BY station, why",
                              params)) {
        figures.reasons.push_back({row[0].value_or(""), row[1].value_or(""), Count(row[2])});
    }
    for (const Row& row :
         run(with + "SELECT image, blocks, station, took / 1000, count(*) FROM f "
                    "WHERE outcome = 'updated' AND took >= 0 "
                    "GROUP BY image, blocks, station, took / 1000",
             params)) {
        figures.times.push_back({row[0].value_or(""), static_cast<std::uint64_t>(Number(row[1])),
                                 row[2].value_or(""), Number(row[3]), Count(row[4])});
    }
    // A unit's last attempt: the latest, then the highest ID.
    for (const Row& row :
         run(with + "SELECT unit, serial, port, station, started, why FROM " +
                 Firsts(d, "unit", "serial, port, station, started, why, outcome", true) +
                 " WHERE " + kFailure,
             params)) {
        figures.actions.push_back({row[0].value_or(""), row[1], row[2], row[3].value_or(""),
                                   row[4].value_or(""), row[5].value_or("")});
    }
    CompleteFigures(figures);
    return figures;
}

}  // namespace lumo::records
