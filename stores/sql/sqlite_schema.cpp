/*
 * Reads a SQLite file's schema version and brings it up to the number of migrations given.
 * SqliteSchemaVersion answers 0 when the lumo_schema table is absent, else the stored version.
 * MakeSqliteSchema compares that with migrations.size(): it returns when the file is current,
 * refuses a newer or read-only file, and otherwise runs the missing steps and the version stamp in
 * one write transaction. Every failure throws StoreError naming `where` with SQLite's message.
 */
#include "stores/sql/sqlite_schema.h"

#include "records/record_store.h"
#include "records/schema.h"
#include "stores/sql/sqlite_statement.h"

namespace lumo::records {

namespace {

[[noreturn]] void Fail(sqlite3* db, const std::string& where, const char* doing) {
    std::string text = where;
    text.append(": ").append(doing).append(": ").append(sqlite3_errmsg(db));
    throw StoreError(text);
}

void Exec(sqlite3* db, const std::string& sql, const std::string& where) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail(db, where, "cannot make its schema");
}

}  // namespace

long long SqliteSchemaVersion(sqlite3* db, const std::string& where) {
    SqliteStatement exists(db,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                           "name = 'lumo_schema'");
    if (!exists.ok()) Fail(db, where, "cannot read its schema");
    // No row means no lumo_schema table, so the file counts as version 0 and every migration
    // applies.
    if (exists.Step() != SQLITE_ROW) return 0;
    SqliteStatement read(db, kSchemaVersionSql);
    if (!read.ok() || read.Step() != SQLITE_ROW) Fail(db, where, "cannot read its schema version");
    return sqlite3_column_int64(read.get(), 0);
}

void MakeSqliteSchema(sqlite3* db, const std::vector<std::string>& migrations,
                      const std::string& where, bool read_only) {
    // The migration count is the current version: with 3 migrations a file at version 1 runs
    // migrations[1] and migrations[2], then is stamped 3.
    const auto current = static_cast<long long>(migrations.size());
    long long version = SqliteSchemaVersion(db, where);
    if (version > current) throw StoreError(NewerSchemaError(where, version, current));
    if (version == current) return;
    if (read_only) {
        throw StoreError(where + " has schema version " + std::to_string(version) +
                         ", and may only be read: the next lumo-flash that may write it "
                         "updates it");
    }
    // IMMEDIATE takes the write lock before the version is read again, so two processes cannot
    // both run the same steps.
    Exec(db, "BEGIN IMMEDIATE", where);
    try {
        version = SqliteSchemaVersion(db, where);  // again under the lock: another process may have made it
        if (version > current) throw StoreError(NewerSchemaError(where, version, current));
        if (version < current) {
            Exec(db, kSchemaTableSql, where);
            for (long long v = version; v < current; ++v)
                Exec(db, migrations[static_cast<std::size_t>(v)], where);
            for (const std::string& stamp : SchemaStampSql(current)) Exec(db, stamp, where);
        }
        Exec(db, "COMMIT", where);
    } catch (...) {
        // The rollback's own result is ignored so that the first error is the one thrown.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace lumo::records
