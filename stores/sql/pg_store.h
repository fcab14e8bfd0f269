// Records in a PostgreSQL database that the stations of a line share, reached by a libpq
// connection URI (postgresql://...; libpq's PG* variables and password file apply).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "records/record_store.h"
#include "records/report/line_figures.h"

struct pg_conn;
struct pg_result;

namespace lumo::records {

// How long the store waits on the server. A server that stops answering (a host frozen, a
// network that drops packets) would otherwise hold a call for as long as TCP retries, about
// a quarter of an hour: past its deadline a call closes the connection instead, since
// PQcancel itself would wait on the same silent server.
struct PgLimits {
    std::chrono::milliseconds connect{5000};  // the whole connect, over every address
    std::chrono::milliseconds query{5000};    // each statement, from sending to its answer
    // Asked every 100 ms while waiting: true gives the wait up as a deadline would.
    std::function<bool()> abandon;
};

class PgStore : public RecordStore {
  public:
    // Connects and, unless it is there and current, creates or migrates the schema (a role
    // with row rights alone needs it there). Throws StoreUnreachable when the server does not
    // answer in time (it may later), and StoreError when the URL is malformed, the server
    // refuses the login or the database, the schema is missing and may not be made, or the
    // schema is newer than this build's.
    explicit PgStore(const std::string& url, PgLimits limits = {});
    ~PgStore() override;
    PgStore(const PgStore&) = delete;
    PgStore& operator=(const PgStore&) = delete;

    std::string Where() const override { return where_; }
    // Both throw StoreUnreachable when the connection is lost: the store is then done with.
    void Put(const Record& record) override;
    std::vector<Record> Find(const RecordFilter& filter) override;
    // From grouped queries (stores/sql/report_queries.cpp).
    LineFigures Figures(const RecordFilter& filter) override;

    // The schema version the database has now.
    long long SchemaVersion();

  private:
    LineFigures SumFigures(const RecordFilter& filter);
    using Params = std::vector<const char*>;
    void Connect(const std::string& url);
    void Prepare();
    void Migrate();
    // Sends one command (several, for `sql` without parameters) and waits for its answer
    // within the query limit. The result of the last command, or the first that failed.
    pg_result* Run(const std::string& sql, const Params* params);
    void Exec(const std::string& sql);
    // Waits for the socket within `deadline`; false when it passed or the wait was abandoned.
    bool WaitSocket(bool read, bool write, std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void TimedOut(const std::string& waiting_for);
    [[noreturn]] void Fail(const std::string& doing, const pg_result* result);

    std::string where_;
    PgLimits limits_;
    pg_conn* conn_ = nullptr;
};

// Whether libpq can read `url` at all; the reason in `error` when not.
bool WellFormedPostgresUrl(const std::string& url, std::string& error);

}  // namespace lumo::records
