/*
 * Keeps records in PostgreSQL through libpq. The constructor connects, then under a
 * transaction-level advisory lock creates or migrates the schema to kSchemaVersion, so a
 * constructed PgStore holds a prepared connection. Put and Find bind the shared row layout of
 * record_row.h as text parameters and map rows back. Figures runs the report's queries in one
 * read-only snapshot. Failed statements go through Fail, which tells a lost server
 * (StoreUnreachable) from a refused statement (StoreError).
 */
#include "records/sql/pg_store.h"

#include <libpq-fe.h>

#include <memory>

#include "records/sql/record_row.h"
#include "records/sql/report_queries.h"

namespace lumo::records {

namespace {

// kMigrations[v] takes a database from version v to v + 1. The one string holds several
// statements, which PQexec runs in one call.
constexpr const char* kMigrations[] = {
    "CREATE TABLE records ("
    " id uuid PRIMARY KEY,"
    " station text NOT NULL, host text NOT NULL, tool_version text NOT NULL,"
    " unit text NOT NULL, serial text, port text, product text NOT NULL,"
    " image text NOT NULL, image_bytes bigint NOT NULL, image_sha256 text NOT NULL,"
    " stand_in boolean NOT NULL,"
    " started_at timestamptz NOT NULL, ended_at timestamptz,"
    " blocks_written bigint NOT NULL, blocks bigint NOT NULL, resumes bigint NOT NULL,"
    " outcome text NOT NULL, reason text, \"exit\" integer,"
    " pid bigint NOT NULL, process_start text NOT NULL);"
    "CREATE INDEX records_started_at ON records (started_at);"
    "CREATE INDEX records_serial ON records (serial);"
    "CREATE INDEX records_unit ON records (unit);"
    "CREATE INDEX records_running ON records (host, outcome);",
};
// A build whose kSchemaVersion lacks a script for each step does not compile.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Any number, the same in every build: stations that meet an empty database at once take
// turns creating the schema.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7316021)";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Cuts libpq's message to its first line for the one-line notices; a null or empty message becomes
// "unknown error".
std::string FirstLine(const char* message) {
    std::string text = message ? message : "";
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text.empty() ? "unknown error" : text;
}

}  // namespace

bool WellFormedPostgresUrl(const std::string& url, std::string& error) {
    char* message = nullptr;
    // PQconninfoParse only parses and never connects, so this check costs no network wait.
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (!options) {
        error = FirstLine(message);
        PQfreemem(message);
        // libpq quotes the URL, password and all.
        const std::string shown = UrlWithoutPassword(url);
        // Each match is replaced and the search resumes past the inserted text, so the shown form
        // is never matched again. A message quoting the URL once ends up with the password-less
        // form in its place.
        for (auto at = error.find(url); at != std::string::npos;
             at = error.find(url, at + shown.size())) {
            error.replace(at, url.size(), shown);
        }
        return false;
    }
    PQconninfoFree(options);
    return true;
}

PgStore::PgStore(const std::string& url) : where_(UrlWithoutPassword(url)) {
    std::string error;
    if (!WellFormedPostgresUrl(url, error))
        throw StoreError("records database URL " + where_ + " is malformed: " + error);
    // Defaults first: the URL's own settings override them.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    // The third argument, expand_dbname, makes libpq read the URL in the dbname slot as a
    // connection string. connect_timeout 5 therefore bounds the connect only when the URL sets
    // none.
    const char* values[] = {"5", "lumo-flash", url.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    // PQconnectdbParams returns null only when libpq cannot allocate the connection.
    if (!conn_) throw StoreError("records database " + where_ + ": out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
        // The message is copied before PQfinish, which frees the connection that holds it.
        const std::string why = FirstLine(PQerrorMessage(conn_));
        PQfinish(conn_);
        conn_ = nullptr;
        // A server that answers but will not have us is a wrong target; one that does not
        // answer may be back later.
        const PGPing ping = PQpingParams(keys, values, 1);
        // PQPING_REJECT is a server refusing connections for now, starting up or shutting down, so
        // it counts as unreachable like no response. PQPING_OK or PQPING_NO_ATTEMPT mean the
        // server was there or the parameters were bad, which gives a StoreError.
        if (ping == PQPING_NO_RESPONSE || ping == PQPING_REJECT)
            throw StoreUnreachable("records database " + where_ + " cannot be reached: " + why);
        throw StoreError("cannot open the records database " + where_ + ": " + why);
    }
    try {
        Prepare();
    } catch (...) {
        // A constructor that throws runs no destructor, so the connection is finished here.
        PQfinish(conn_);
        conn_ = nullptr;
        throw;
    }
}

PgStore::~PgStore() { PQfinish(conn_); }

// A statement error on a live connection, such as SQLSTATE 42P01, gives StoreError "records
// database X: cannot write a record: ...". A null result or "08006" gives StoreUnreachable.
void PgStore::Fail(const std::string& doing, const PGresult* result) {
    const std::string why = FirstLine(PQerrorMessage(conn_));
    // No SQLSTATE: libpq's own failure (the connection broke). Class 08: a connection
    // exception; 57P: the server shutting down or starting up.
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = state ? state : "";
    if (PQstatus(conn_) != CONNECTION_OK || code.empty() || code.starts_with("08") ||
        code.starts_with("57P")) {
        throw StoreUnreachable("records database " + where_ + " cannot be reached: " + why);
    }
    throw StoreError("records database " + where_ + ": " + doing + ": " + why);
}

void PgStore::Exec(const std::string& sql) {
    // Result clears the PGresult on every path, Fail's throw included.
    const Result result(PQexec(conn_, sql.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    // Both statuses pass: commands report COMMAND_OK, but SELECT pg_advisory_xact_lock returns a
    // row, TUPLES_OK.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail("failed", result.get());
}

void PgStore::Prepare() {
    // Times are written and compared as UTC, whatever the server's zone.
    Exec("SET TIME ZONE 'UTC'");
    // Hides notices, such as the one CREATE TABLE IF NOT EXISTS sends when the table is already
    // there.
    Exec("SET client_min_messages TO warning");
    Exec("BEGIN");
    try {
        // The lock is held until COMMIT or ROLLBACK, so the version read and the migrations happen
        // for one connection at a time. A second station waits, then reads the version already
        // stamped.
        Exec(kSchemaLock);
        Exec("CREATE TABLE IF NOT EXISTS lumo_schema (version integer NOT NULL)");
        const Result read(PQexec(conn_, "SELECT coalesce(max(version), 0) FROM lumo_schema"),
                          &PQclear);
        if (PQresultStatus(read.get()) != PGRES_TUPLES_OK)
            Fail("cannot read its schema version", read.get());
        // coalesce gives 0 for the empty table of a new database, so every script runs from
        // kMigrations[0].
        const long long version = std::stoll(PQgetvalue(read.get(), 0, 0));
        if (version > kSchemaVersion) throw StoreError(NewerSchemaError(where_, version));
        // With kSchemaVersion 1, version 0 runs kMigrations[0] and stamps 1, and version 1 runs
        // nothing and leaves the stamp alone.
        for (long long v = version; v < kSchemaVersion; ++v) Exec(kMigrations[v]);
        if (version < kSchemaVersion) {
            // Deleting first keeps a single row in lumo_schema.
            Exec("DELETE FROM lumo_schema");
            Exec("INSERT INTO lumo_schema (version) VALUES (" + std::to_string(kSchemaVersion) +
                 ")");
        }
        Exec("COMMIT");
    } catch (...) {
        // The ROLLBACK's own result is discarded so that the first error is the one rethrown. It
        // also releases the advisory lock.
        PQclear(PQexec(conn_, "ROLLBACK"));
        throw;
    }
}

void PgStore::Put(const Record& record) {
    const Row row = RecordRow(record);
    std::vector<const char*> values;
    // An absent field binds a null pointer, which libpq sends as SQL NULL.
    for (const auto& field : row) values.push_back(field ? field->c_str() : nullptr);
    // With no parameter types the server infers them from the statement; values go and come back
    // as text.
    const Result result(PQexecParams(conn_, UpsertSql(SqlDialect{true}).c_str(),
                                     static_cast<int>(values.size()), nullptr, values.data(),
                                     nullptr, nullptr, 0),
                        &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) Fail("cannot write a record", result.get());
}

std::vector<Record> PgStore::Find(const RecordFilter& filter) {
    std::vector<std::string> params;
    const std::string sql = FindSql(SqlDialect{true}, filter, params);
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    const Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0),
                        &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) Fail("cannot read records", result.get());
    std::vector<Record> records;
    const int rows = PQntuples(result.get());
    const int width = PQnfields(result.get());
    for (int i = 0; i < rows; ++i) {
        Row row;
        for (int c = 0; c < width; ++c) {
            // PQgetvalue gives an empty string for NULL, so this check is what keeps an absent
            // field apart from an empty one. The copy takes PQgetlength bytes.
            if (PQgetisnull(result.get(), i, c)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::string(PQgetvalue(result.get(), i, c),
                                             static_cast<std::size_t>(PQgetlength(result.get(), i, c))));
            }
        }
        records.push_back(RecordFromRow(row, where_));
    }
    return records;
}

}  // namespace lumo::records

namespace lumo::records {

LineFigures PgStore::Figures(const RecordFilter& filter) {
    // One snapshot for every query, while stations write on.
    Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    try {
        LineFigures figures = SumFigures(filter);
        Exec("COMMIT");
        return figures;
    } catch (...) {
        // If any report query fails, the snapshot is rolled back before the error goes on.
        PQclear(PQexec(conn_, "ROLLBACK"));
        throw;
    }
}

LineFigures PgStore::SumFigures(const RecordFilter& filter) {
    // FiguresFromSql hands each query and its text parameters to this callback. It runs them on
    // this connection, inside the transaction Figures opens, and returns rows mapped as Find maps
    // them.
    return FiguresFromSql(SqlDialect{true}, filter, [this](const std::string& sql,
                                                           const std::vector<std::string>& params) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        const Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                                         nullptr, values.data(), nullptr, nullptr, 0),
                            &PQclear);
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
            Fail("cannot sum records", result.get());
        std::vector<Row> rows;
        for (int i = 0; i < PQntuples(result.get()); ++i) {
            Row row;
            for (int c = 0; c < PQnfields(result.get()); ++c) {
                if (PQgetisnull(result.get(), i, c)) {
                    row.emplace_back(std::nullopt);
                } else {
                    row.emplace_back(std::string(PQgetvalue(result.get(), i, c),
                                                 static_cast<std::size_t>(
                                                     PQgetlength(result.get(), i, c))));
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

}  // namespace lumo::records
