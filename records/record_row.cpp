/*
 * Maps a Record to and from a row of optional texts and builds the SQL that the stores run.
 * RecordRow and RecordFromRow use fixed positions 0 to 21, which must follow RecordSchema's column
 * order. UpsertSql and FindSql get their parameter markers from SqlDialect::Param. UpsertSql's
 * WHERE clause uses RankSql, so a write only moves a row forward, as OutcomeRank does in C++.
 */
#include "records/record_row.h"

#include <charconv>

namespace lumo::records {

namespace {

std::uint64_t ToCount(const std::optional<std::string>& text, const std::string& where,
                      const char* column) {
    std::uint64_t value = 0;
    // A null column reads as 0; a sign, any trailing character or an overflowing value throws
    // StoreError naming the column.
    if (!text) return 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size())
        throw StoreError(where + ": column " + column + " holds \"" + *text + "\", not a number");
    return value;
}

// How far along a row is, in SQL, as OutcomeRank says.
std::string RankSql(const std::string& row) {
    return "(CASE " + row + ".outcome WHEN 'running' THEN 0 WHEN 'interrupted' THEN 1 ELSE 2 END)";
}

}  // namespace

const std::vector<std::string>& RecordColumns() {
    // Built once, on the first call; every caller shares the same vector.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const SchemaColumn& c : RecordSchema()) n.emplace_back(c.name);
        return n;
    }();
    return names;
}

Row RecordRow(const Record& r) {
    return {r.id,
            r.station,
            r.host,
            r.tool_version,
            r.unit,
            r.serial,
            r.port,
            r.product,
            r.image,
            std::to_string(r.image_bytes),
            r.image_sha256,
            std::string(r.stand_in ? "1" : "0"),  // both engines take 1 and 0 for a boolean
            r.started_at,
            r.ended_at,
            std::to_string(r.blocks_written),
            std::to_string(r.blocks),
            std::to_string(r.resumes),
            r.outcome,
            r.reason,
            r.exit ? std::optional<std::string>(std::to_string(*r.exit)) : std::nullopt,
            std::to_string(r.pid),
            r.process_start};
}

Record RecordFromRow(const Row& row, const std::string& where) {
    // The width is checked first, so the fixed indexes below cannot read past the row.
    if (row.size() != RecordColumns().size()) throw StoreError(where + ": a row of the wrong width");
    const auto text = [&](std::size_t i) { return row[i].value_or(""); };
    Record r;
    r.id = text(0);
    r.station = text(1);
    r.host = text(2);
    r.tool_version = text(3);
    r.unit = text(4);
    r.serial = row[5];
    r.port = row[6];
    r.product = text(7);
    r.image = text(8);
    r.image_bytes = ToCount(row[9], where, "image_bytes");
    r.image_sha256 = text(10);
    // Takes 1, t or true as true; any other text, a null column included, is false.
    r.stand_in = text(11) == "1" || text(11) == "t" || text(11) == "true";
    r.started_at = text(12);
    r.ended_at = row[13];
    r.blocks_written = ToCount(row[14], where, "blocks_written");
    r.blocks = ToCount(row[15], where, "blocks");
    r.resumes = ToCount(row[16], where, "resumes");
    r.outcome = text(17);
    r.reason = row[18];
    if (row[19]) r.exit = static_cast<int>(ToCount(row[19], where, "exit"));
    r.pid = ToCount(row[20], where, "pid");
    r.process_start = text(21);
    return r;
}

std::string UpsertSql(const SqlDialect& d) {
    const auto& columns = RecordColumns();
    std::string names, values, updates;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ", " : "") + columns[i];
        values += (i ? ", " : "") + d.Param(i + 1, RecordSchema()[i].postgres_type);
        // Column 0, id, is the conflict key and is left out of SET; i > 1 starts the commas at the
        // second updated column, giving "station = excluded.station, host = excluded.host, …".
        if (i) updates += (i > 1 ? ", " : "") + columns[i] + " = excluded." + columns[i];
    }
    // Example: an interrupted row (rank 1) is overwritten by an incoming updated row (rank 2), but
    // not by a repeated running write (rank 0); equal ranks also leave it as it is.
    return "INSERT INTO records (" + names + ") VALUES (" + values +
           ") ON CONFLICT (id) DO UPDATE SET " + updates + " WHERE " + RankSql("excluded") +
           " > " + RankSql("records");
}

std::string FindSql(const SqlDialect& d, const RecordFilter& f, std::vector<std::string>& params) {
    std::string select;
    for (const std::string& column : RecordColumns()) {
        select += select.empty() ? "" : ", ";
        if (d.postgres && (column == "started_at" || column == "ended_at")) {
            // Times come back in the form records write them, whatever the session's zone.
            select += "to_char(" + column +
                      " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        } else {
            select += column;
        }
    }
    std::string where;
    const auto add = [&](const char* condition, const std::optional<std::string>& value,
                         const std::string& type = "") {
        // An absent filter adds neither a condition nor a parameter, so params and the marker
        // numbers stay in step; with serial and since set on PostgreSQL, this gives WHERE serial =
        // $1 AND started_at >= $2.
        if (!value) return;
        params.push_back(*value);
        where += (where.empty() ? " WHERE " : " AND ") + std::string(condition) +
                 d.Param(params.size(), type);
    };
    add("serial = ", f.serial);
    add("unit = ", f.unit);
    add("station = ", f.station);
    add("outcome = ", f.outcome);
    add("host = ", f.host);
    add("started_at >= ", f.since, "timestamptz");
    std::string sql = "SELECT " + select + " FROM records" + where +
                      " ORDER BY started_at DESC, id";
    // A limit of 0 adds no LIMIT clause.
    if (f.limit) sql += " LIMIT " + std::to_string(f.limit);
    return sql;
}

}  // namespace lumo::records
