#include "stores/sql/sqlite_store.h"

#include <sqlite3.h>

#include "records/owner_only.h"
#include "records/record_row.h"
#include "stores/sql/report_queries.h"
#include "stores/sql/sqlite_schema.h"
#include "stores/sql/sqlite_statement.h"

namespace lumo::records {

namespace {

// How long a write waits for another process's transaction on the same file.
constexpr int kBusyTimeoutMs = 10000;

}  // namespace

SqliteStore::SqliteStore(std::string path, SqliteAccess access) : path_(std::move(path)) {
    const bool read_only = access == SqliteAccess::kReadOnly;
    // Made here, not by SQLite, whose mode would follow the umask.
    if (!read_only) MakeOwnerOnly(path_);
    const int flags =
        (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
        SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open the records database " + path_ + ": " + why);
    }
    try {
        Prepare(read_only);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteStore::~SqliteStore() { sqlite3_close(db_); }

void SqliteStore::Fail(const std::string& doing) {
    throw StoreError("records database " + path_ + ": " + doing + ": " + sqlite3_errmsg(db_));
}

void SqliteStore::Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail("failed");
}

void SqliteStore::Prepare(bool read_only) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // The first statement reads the file: a file that is not a database fails here.
    const char* first = read_only ? "SELECT count(*) FROM sqlite_master" : "PRAGMA journal_mode=WAL";
    if (sqlite3_exec(db_, first, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw StoreError("cannot open the records database " + path_ + ": " + sqlite3_errmsg(db_));
    // A schema that is there and current is only read: no write lock at every open, and a
    // file the user may only read can still be read.
    MakeSqliteSchema(db_, RecordMigrations(false), "records database " + path_, read_only);
}

void SqliteStore::Put(const Record& record) {
    SqliteStatement upsert(db_, UpsertSql(SqlDialect{false}));
    if (!upsert.ok()) Fail("cannot write a record");
    const Row row = RecordRow(record);
    for (std::size_t i = 0; i < row.size(); ++i) upsert.Bind(static_cast<int>(i + 1), row[i]);
    if (upsert.Step() != SQLITE_DONE) Fail("cannot write a record");
}

std::vector<Record> SqliteStore::Find(const RecordFilter& filter) {
    std::vector<std::string> params;
    SqliteStatement find(db_, FindSql(SqlDialect{false}, filter, params));
    if (!find.ok()) Fail("cannot read records");
    for (std::size_t i = 0; i < params.size(); ++i) find.Bind(static_cast<int>(i + 1), params[i]);
    std::vector<Record> records;
    const int width = static_cast<int>(RecordColumns().size());
    int step;
    while ((step = find.Step()) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < width; ++c) row.push_back(find.Text(c));
        records.push_back(RecordFromRow(row, path_));
    }
    if (step != SQLITE_DONE) Fail("cannot read records");
    return records;
}

}  // namespace lumo::records

namespace lumo::records {

LineFigures SqliteStore::Figures(const RecordFilter& filter) {
    // One read transaction: every query sees the same records while stations write on.
    Exec("BEGIN");
    try {
        LineFigures figures = SumFigures(filter);
        Exec("COMMIT");
        return figures;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

LineFigures SqliteStore::SumFigures(const RecordFilter& filter) {
    return FiguresFromSql(SqlDialect{false}, filter,
                          [this](const std::string& sql, const std::vector<std::string>& params,
                                 const EachRow& each) {
        SqliteStatement query(db_, sql);
        if (!query.ok()) Fail("cannot sum records");
        for (std::size_t i = 0; i < params.size(); ++i)
            query.Bind(static_cast<int>(i + 1), params[i]);
        Row row(static_cast<std::size_t>(sqlite3_column_count(query.get())));
        int step;
        while ((step = query.Step()) == SQLITE_ROW) {
            for (std::size_t c = 0; c < row.size(); ++c) row[c] = query.Text(static_cast<int>(c));
            each(row);
        }
        if (step != SQLITE_DONE) Fail("cannot sum records");
    });
}

}  // namespace lumo::records
