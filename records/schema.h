// The records' schema, written once: the records table's columns with their type in each SQL
// engine, the indexes, and the outbox's queue table. The SQLite store, the PostgreSQL stores
// (libpq and ODBC) and the outbox all make their tables from here and keep their version the
// same way: one row in a table `lumo_schema`, and one script per version step.
#pragma once

#include <string>
#include <vector>

namespace lumo::records {

// The records schema this build writes. A database with a higher one came from a newer
// lumo-flash.
inline constexpr int kSchemaVersion = 1;

struct SchemaColumn {
    const char* name;           // as SQL names it ("exit" is quoted: a keyword in PostgreSQL)
    const char* sqlite_type;
    const char* postgres_type;  // also what ODBC casts a text parameter to
    bool required;              // NOT NULL
};

// The records table, in the order every store binds and reads a row.
const std::vector<SchemaColumn>& RecordSchema();

// One script per version: [v] takes a database from version v to v + 1.
std::vector<std::string> RecordMigrations(bool postgres);

// The outbox file's queue of records not yet delivered, versioned like the records.
std::vector<std::string> OutboxMigrations();

// The version table, in both engines' SQL.
inline constexpr const char* kSchemaTableSql =
    "CREATE TABLE IF NOT EXISTS lumo_schema (version integer NOT NULL)";
inline constexpr const char* kSchemaVersionSql = "SELECT coalesce(max(version), 0) FROM lumo_schema";
// The statements that set the version once the migrations ran.
std::vector<std::string> SchemaStampSql(long long version);

// "<where>: its records schema is version N, newer than this lumo-flash knows (M); ..."
std::string NewerSchemaError(const std::string& where, long long version,
                             long long known = kSchemaVersion);

}  // namespace lumo::records
