/*
 * Builds the SQL text that creates the records table and the outbox queue, stamps a schema
 * version, and words the error for a newer schema. RecordSchema is the one column list:
 * CreateRecordsTable walks it to emit the table, making the first column the key and required
 * columns NOT NULL, then appends every index. RecordMigrations hands that back as one string of
 * several statements, each ending in a semicolon.
 */
#include "records/schema.h"

namespace lumo::records {

namespace {

// The indexes a line's questions use: by time, by serial, by unit, and the running rows of a
// host (settled as interrupted when its next lumo-flash starts).
constexpr const char* kRecordIndexes[][2] = {
    {"records_started_at", "started_at"},
    {"records_serial", "serial"},
    {"records_unit", "unit"},
    {"records_running", "host, outcome"},
};

// For Postgres the first two columns give "CREATE TABLE records (id uuid PRIMARY KEY NOT NULL,
// station text NOT NULL"; SQLite gets the same names with its own types.
std::string CreateRecordsTable(bool postgres) {
    std::string sql = "CREATE TABLE records (";
    const auto& columns = RecordSchema();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const SchemaColumn& c = columns[i];
        if (i) sql.append(", ");
        sql.append(c.name).append(" ").append(postgres ? c.postgres_type : c.sqlite_type);
        // The key goes to whichever column is first in RecordSchema, so reordering that list moves
        // the key.
        if (i == 0) sql.append(" PRIMARY KEY");  // the record's ID
        if (c.required) sql.append(" NOT NULL");
    }
    sql.append(");");
    for (const auto& index : kRecordIndexes)
        sql.append("CREATE INDEX ").append(index[0]).append(" ON records (").append(index[1])
            .append(");");
    return sql;
}

}  // namespace

// Built once on first call; list order is the table's column order.
const std::vector<SchemaColumn>& RecordSchema() {
    // The exit column's name keeps its double quotes, so it reaches the SQL quoted as written.
    static const std::vector<SchemaColumn> columns = {
        {"id", "TEXT", "uuid", true},
        {"station", "TEXT", "text", true},
        {"host", "TEXT", "text", true},
        {"tool_version", "TEXT", "text", true},
        {"unit", "TEXT", "text", true},
        {"serial", "TEXT", "text", false},
        {"port", "TEXT", "text", false},
        {"product", "TEXT", "text", true},
        {"image", "TEXT", "text", true},
        {"image_bytes", "INTEGER", "bigint", true},
        {"image_sha256", "TEXT", "text", true},
        {"stand_in", "INTEGER", "boolean", true},
        {"started_at", "TEXT", "timestamptz", true},
        {"ended_at", "TEXT", "timestamptz", false},
        {"blocks_written", "INTEGER", "bigint", true},
        {"blocks", "INTEGER", "bigint", true},
        {"resumes", "INTEGER", "bigint", true},
        {"outcome", "TEXT", "text", true},
        {"reason", "TEXT", "text", false},
        {"\"exit\"", "INTEGER", "integer", false},
        {"pid", "INTEGER", "bigint", true},
        {"process_start", "TEXT", "text", true},
    };
    return columns;
}

std::vector<std::string> RecordMigrations(bool postgres) {
    return {CreateRecordsTable(postgres)};
}

std::vector<std::string> OutboxMigrations() {
    // IF NOT EXISTS: a queue file of an older lumo-flash has the table already, and no
    // lumo_schema (it kept its version in PRAGMA user_version).
    return {"CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
            " target TEXT NOT NULL, id TEXT NOT NULL, record TEXT NOT NULL);"
            "CREATE INDEX IF NOT EXISTS outbox_target ON outbox (target, seq);"};
}

// Deleting before inserting leaves exactly one row, holding the given version.
std::vector<std::string> SchemaStampSql(long long version) {
    return {"DELETE FROM lumo_schema",
            "INSERT INTO lumo_schema (version) VALUES (" + std::to_string(version) + ")"};
}

// With where "db", version 5 and known 3 this reads "db: its records schema is version 5, newer
// than this lumo-flash knows (3); use a newer lumo-flash".
std::string NewerSchemaError(const std::string& where, long long version, long long known) {
    std::string text = where;
    text.append(": its records schema is version ").append(std::to_string(version));
    text.append(", newer than this lumo-flash knows (").append(std::to_string(known));
    text.append("); use a newer lumo-flash");
    return text;
}

}  // namespace lumo::records
