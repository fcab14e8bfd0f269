#include "stores/sql/pg_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "records/pg_target.h"
#include "records/record_row.h"
#include "stores/sql/report_queries.h"

namespace lumo::records {

namespace {

// Any number, the same in every build: stations that meet an empty database at once take
// turns creating the schema.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7316021)";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string FirstLine(const char* message) {
    std::string text = message ? message : "";
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text.empty() ? "unknown error" : text;
}

bool Failed(const PGresult* result) {
    const auto status = PQresultStatus(result);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY;
}


// "invalid percent-encoded token: \"s3cr%t\"" without what is between the quotes.
std::string WithoutQuotes(const std::string& text) {
    std::string out;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            out += quoted ? "\"" : "\"...";
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool WellFormedPostgresUrl(const std::string& url, std::string& error) {
    if (!ParsePgTarget(url, error)) return false;
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (!options) {
        // libpq quotes what it could not read, which may be the password: none of it is kept.
        error = WithoutQuotes(FirstLine(message));
        PQfreemem(message);
        return false;
    }
    PQconninfoFree(options);
    return true;
}

PgStore::PgStore(const std::string& url, PgLimits limits)
    : where_(ShownTarget(url)), limits_(std::move(limits)) {
    std::string error;
    if (!WellFormedPostgresUrl(url, error))
        throw StoreError("records database URL " + where_ + " is malformed: " + error);
    Connect(url);
    try {
        Prepare();
    } catch (...) {
        PQfinish(conn_);
        conn_ = nullptr;
        throw;
    }
}

PgStore::~PgStore() { PQfinish(conn_); }

void PgStore::Connect(const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + limits_.connect;
    // Defaults first: the URL's own settings override them. libpq's own timeout bounds each
    // address; the deadline below bounds them all. TCP's user timeout and keepalives make a
    // connection to a host that went silent fail in seconds rather than minutes.
    const std::string seconds = std::to_string(
        std::max<long long>(2, std::chrono::ceil<std::chrono::seconds>(limits_.connect).count()));
    const std::string user_timeout = std::to_string(limits_.query.count());
    const char* keys[] = {"connect_timeout",  "application_name", "tcp_user_timeout",
                          "keepalives",       "keepalives_idle",  "keepalives_interval",
                          "keepalives_count", "dbname",           nullptr};
    const char* values[] = {seconds.c_str(), "lumo-flash", user_timeout.c_str(), "1", "5", "2",
                            "2",             url.c_str(),  nullptr};
    conn_ = PQconnectStartParams(keys, values, 1);
    if (!conn_) throw StoreError("records database " + where_ + ": out of memory");
    PostgresPollingStatusType status =
        PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
        if (!WaitSocket(status == PGRES_POLLING_READING, status == PGRES_POLLING_WRITING,
                        deadline)) {
            TimedOut("to a connection");
        }
        status = PQconnectPoll(conn_);
    }
    if (status == PGRES_POLLING_OK) {
        // Every later call waits in WaitSocket, never in libpq.
        PQsetnonblocking(conn_, 1);
        return;
    }
    const std::string why = FirstLine(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    // A server that answers but will not have us, or settings that forbid the connection, is
    // a wrong target; a server that does not answer, or cannot take connections now, may be
    // back later.
    if (PgServerRefused(why) || PgSettingsRefused(why))
        throw StoreError("cannot open the records database " + where_ + ": " + why);
    throw StoreUnreachable("records database " + where_ + " cannot be reached: " + why);
}

bool PgStore::WaitSocket(bool read, bool write, std::chrono::steady_clock::time_point deadline) {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    for (;;) {
        if (limits_.abandon && limits_.abandon()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto left = std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice);
        pollfd socket{PQsocket(conn_),
                      static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
        const int ready = poll(&socket, 1,
                               static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        // An error on the socket is libpq's to report on its next call.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

void PgStore::TimedOut(const std::string& waiting_for) {
    // Closing is the one bounded way out: the server may never read a cancel request either.
    PQfinish(conn_);
    conn_ = nullptr;
    const bool abandoned = limits_.abandon && limits_.abandon();
    throw StoreUnreachable("records database " + where_ + " cannot be reached: " +
                           (abandoned ? "given up on while waiting " + waiting_for
                                      : "no answer " + waiting_for + " in time"));
}

void PgStore::Fail(const std::string& doing, const PGresult* result) {
    const std::string why = conn_ ? FirstLine(PQerrorMessage(conn_)) : "not connected";
    // No SQLSTATE: libpq's own failure (the connection broke). Class 08: a connection
    // exception; 57P: the server shutting down or starting up.
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = state ? state : "";
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK || code.empty() || code.starts_with("08") ||
        code.starts_with("57P")) {
        throw StoreUnreachable("records database " + where_ + " cannot be reached: " + why);
    }
    throw StoreError("records database " + where_ + ": " + doing + ": " + why);
}

PGresult* PgStore::Run(const std::string& sql, const Params* params) {
    if (!conn_) Fail("not connected", nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limits_.query;
    const int sent = params ? PQsendQueryParams(conn_, sql.c_str(),
                                                static_cast<int>(params->size()), nullptr,
                                                params->data(), nullptr, nullptr, 0)
                            : PQsendQuery(conn_, sql.c_str());
    if (!sent) Fail("cannot send", nullptr);
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed == 0) break;
        if (flushed < 0) Fail("cannot send", nullptr);
        if (!WaitSocket(true, true, deadline)) TimedOut("to a statement");
        if (!PQconsumeInput(conn_)) Fail("cannot send", nullptr);
    }
    PGresult* kept = nullptr;  // the first failure, else the last result
    for (;;) {
        while (PQisBusy(conn_)) {
            if (!WaitSocket(true, false, deadline)) {
                PQclear(kept);
                TimedOut("to a statement");
            }
            if (!PQconsumeInput(conn_)) {
                PQclear(kept);
                Fail("cannot read the answer", nullptr);
            }
        }
        PGresult* result = PQgetResult(conn_);
        if (!result) break;
        if (kept && Failed(kept)) {
            PQclear(result);  // the first failure is the one to tell
        } else {
            PQclear(kept);
            kept = result;
        }
    }
    if (!kept) Fail("no answer", nullptr);
    return kept;
}

void PgStore::Exec(const std::string& sql) {
    const Result result(Run(sql, nullptr), &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail("failed", result.get());
}

long long PgStore::SchemaVersion() {
    // to_regclass needs no right on the table: a role that may not read it still learns
    // whether it is there.
    const Result read(Run("SELECT CASE WHEN to_regclass('lumo_schema') IS NULL THEN -1 "
                          "ELSE 0 END",
                          nullptr),
                      &PQclear);
    if (PQresultStatus(read.get()) != PGRES_TUPLES_OK)
        Fail("cannot read its schema", read.get());
    if (std::stoll(PQgetvalue(read.get(), 0, 0)) < 0) return 0;
    const Result version(Run(kSchemaVersionSql, nullptr),
                         &PQclear);
    if (PQresultStatus(version.get()) != PGRES_TUPLES_OK)
        Fail("cannot read its schema version", version.get());
    return std::stoll(PQgetvalue(version.get(), 0, 0));
}

void PgStore::Prepare() {
    // Times are written and compared as UTC, whatever the server's zone.
    Exec("SET TIME ZONE 'UTC'");
    Exec("SET client_min_messages TO warning");
    // A schema that is there and current is only read: a station's role may write rows and
    // have no right to create anything.
    const long long version = SchemaVersion();
    if (version > kSchemaVersion) throw StoreError(NewerSchemaError(where_, version));
    if (version == kSchemaVersion) return;
    Migrate();
}

void PgStore::Migrate() {
    Exec("BEGIN");
    try {
        Exec(kSchemaLock);
        const Result made(Run(kSchemaTableSql, nullptr),
                          &PQclear);
        if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
            const char* state = PQresultErrorField(made.get(), PG_DIAG_SQLSTATE);
            if (state && std::string(state) == "42501") {  // insufficient_privilege
                throw StoreError("the records database " + where_ +
                                 " has no records schema, and this role may not make it: its "
                                 "owner runs lumo-flash records --init --records URL");
            }
            Fail("cannot make its schema", made.get());
        }
        // Read again under the lock: another station may have made it meanwhile.
        const Result read(Run(kSchemaVersionSql, nullptr),
                          &PQclear);
        if (PQresultStatus(read.get()) != PGRES_TUPLES_OK)
            Fail("cannot read its schema version", read.get());
        const long long version = std::stoll(PQgetvalue(read.get(), 0, 0));
        if (version > kSchemaVersion) throw StoreError(NewerSchemaError(where_, version));
        for (long long v = version; v < kSchemaVersion; ++v)
            Exec(RecordMigrations(true)[static_cast<std::size_t>(v)]);
        if (version < kSchemaVersion) {
            for (const std::string& stamp : SchemaStampSql(kSchemaVersion)) Exec(stamp);
        }
        Exec("COMMIT");
    } catch (...) {
        if (conn_) {
            try {
                Exec("ROLLBACK");
            } catch (const StoreError&) {
            }
        }
        throw;
    }
}

void PgStore::Put(const Record& record) {
    const Row row = RecordRow(record);
    std::vector<const char*> values;
    for (const auto& field : row) values.push_back(field ? field->c_str() : nullptr);
    const Result result(Run(UpsertSql(SqlDialect{true}), &values), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) Fail("cannot write a record", result.get());
}

std::vector<Record> PgStore::Find(const RecordFilter& filter) {
    std::vector<std::string> params;
    const std::string sql = FindSql(SqlDialect{true}, filter, params);
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    const Result result(Run(sql, &values), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) Fail("cannot read records", result.get());
    std::vector<Record> records;
    const int rows = PQntuples(result.get());
    const int width = PQnfields(result.get());
    for (int i = 0; i < rows; ++i) {
        Row row;
        for (int c = 0; c < width; ++c) {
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
        PQclear(PQexec(conn_, "ROLLBACK"));
        throw;
    }
}

LineFigures PgStore::SumFigures(const RecordFilter& filter) {
    return FiguresFromSql(SqlDialect{true}, filter,
                          [this](const std::string& sql, const std::vector<std::string>& params,
                                 const EachRow& each) {
        // A cursor in the read transaction, fetched a slice at a time: the rows never all
        // stand in memory, here or in libpq.
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        {
            const Result declared(Run("DECLARE lumo_figures NO SCROLL CURSOR FOR " + sql,
                                      &values),
                                  &PQclear);
            if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK)
                Fail("cannot sum records", declared.get());
        }
        Row row;
        for (;;) {
            const Result result(Run("FETCH 20000 FROM lumo_figures", nullptr), &PQclear);
            if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
                Fail("cannot sum records", result.get());
            const int rows = PQntuples(result.get());
            row.resize(static_cast<std::size_t>(PQnfields(result.get())));
            for (int i = 0; i < rows; ++i) {
                for (int c = 0; c < PQnfields(result.get()); ++c) {
                    auto& cell = row[static_cast<std::size_t>(c)];
                    if (PQgetisnull(result.get(), i, c)) {
                        cell.reset();
                    } else {
                        cell.emplace(PQgetvalue(result.get(), i, c),
                                     static_cast<std::size_t>(PQgetlength(result.get(), i, c)));
                    }
                }
                each(row);
            }
            if (rows == 0) break;
        }
        const Result closed(Run("CLOSE lumo_figures", nullptr), &PQclear);
        if (PQresultStatus(closed.get()) != PGRES_COMMAND_OK)
            Fail("cannot sum records", closed.get());
    });
}

}  // namespace lumo::records
