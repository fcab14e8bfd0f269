#include "stores/sql/report_queries.h"

#include <charconv>

namespace lumo::records {

namespace {

// The columns LineTally reads, in this order, unit first.
enum Column { kUnit, kId, kStation, kSerial, kPort, kImage, kBlocks, kStarted, kEnded,
              kOutcome, kReason };

std::string MatchingSql(const SqlDialect& d, const RecordFilter& filter,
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
    // A driver that binds every parameter as text (ODBC) needs the time said as one.
    add("started_at", filter.since, " >= ", "timestamptz");
    // Times come out in the form records write them, whatever the session's zone.
    const auto time = [&](const char* column) {
        return d.postgres ? "to_char(" + std::string(column) +
                                " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
                          : std::string(column);
    };
    // A unit's attempts one after another: the tally keeps one unit at a time.
    return "SELECT unit, id, station, serial, port, image, blocks, " + time("started_at") +
           ", " + time("ended_at") + ", outcome, reason FROM records" + where + " ORDER BY unit";
}

}  // namespace

LineFigures FiguresFromSql(const SqlDialect& d, const RecordFilter& filter, const RunQuery& run) {
    std::vector<std::string> params;
    const std::string sql = MatchingSql(d, filter, params);
    LineTally tally;
    Record r;  // one, its texts reused row after row
    bool first = true;
    run(sql, params, [&](const Row& row) {
        const std::string& unit = row[kUnit] ? *row[kUnit] : std::string();
        if (!first && unit != r.unit) tally.EndUnit();
        first = false;
        r.unit = unit;
        r.id = row[kId].value_or("");
        r.station = row[kStation].value_or("");
        r.serial = row[kSerial];
        r.port = row[kPort];
        r.image = row[kImage].value_or("");
        r.blocks = 0;
        if (const auto& blocks = row[kBlocks])
            std::from_chars(blocks->data(), blocks->data() + blocks->size(), r.blocks);
        r.started_at = row[kStarted].value_or("");
        r.ended_at = row[kEnded];
        r.outcome = row[kOutcome].value_or("");
        r.reason = row[kReason];
        tally.Add(r);
    });
    return tally.Figures();
}

}  // namespace lumo::records
