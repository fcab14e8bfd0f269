// Records in the line's PostgreSQL database reached through ODBC (the Windows builds): the same
// schema, field list and forward-only upsert by id as the Linux stores.
//
// Every wait is bounded. The login and each statement carry ODBC's own timeouts, but a driver
// waiting on a server that stopped answering (a frozen host: its kernel still acknowledges
// every packet) may never return, and a cancel would wait on the same server. So each call runs
// on a thread of its own; at the deadline the store drops the connection, leaving that thread to
// free it whenever the driver lets go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/odbc/odbc_calls.h"
#include "records/record_store.h"

namespace lumo::records {

struct OdbcLimits {
    std::chrono::milliseconds login{5000};  // the connect
    std::chrono::milliseconds query{5000};  // each statement, with its rows
    // Asked every 50 ms while waiting: true gives the wait up as a deadline would.
    std::function<bool()> abandon;
};

// How to reach the database: the connection string (with the password: in memory only) and
// the name that messages show.
struct OdbcTarget {
    std::wstring connection;
    std::string where;
    std::string driver;  // the driver named, or empty for a data source
    std::string dsn;     // the data source named, or empty for a driver
};

// psqlODBC's Unicode driver as its installer registers it: the 64-bit one with "(x64)" after
// its name. A program sees only the drivers of its own width.
inline constexpr const char* kPostgresOdbcDriver =
    sizeof(void*) == 8 ? "PostgreSQL Unicode(x64)" : "PostgreSQL Unicode";

// One key=value of an ODBC connection string, as the driver manager reads it: the key as
// written (keys are compared without regard to case), the value without its braces.
struct OdbcSetting {
    std::string key;
    std::string value;
};

// "KEY=VALUE;..." split as ODBC splits it: a value in braces may hold ";", and "}}" in it is
// one "}". None, with `error` saying why (never quoting the text), when it cannot be read.
std::optional<std::vector<OdbcSetting>> ParseOdbcSettings(std::string_view text,
                                                          std::string& error);

// A postgresql:// URL or keyword/value string through `driver`, or "odbc:DSN=NAME[;...]". Each
// libpq setting of a URL goes to the driver under the keyword that means the same (sslmode as
// SSLmode; most others to the driver's libpq in its pqopt); a target with a setting that cannot
// be honoured that way is refused. None, with `error` saying why (never quoting a value of the
// target), when it cannot be read or is refused.
std::optional<OdbcTarget> MakeOdbcTarget(std::string_view target, const std::string& driver,
                                         std::string& error);

class OdbcStore : public RecordStore {
  public:
    // Connects, checks that the database is PostgreSQL, and makes the schema where it is
    // missing. Throws StoreUnreachable when the server does not answer (it may later), and
    // StoreError when the driver is not installed, the data source does not exist, the login is
    // refused, the database is not PostgreSQL, or its schema is newer than this build's.
    OdbcStore(std::shared_ptr<OdbcCalls> calls, const OdbcTarget& target, OdbcLimits limits = {});
    ~OdbcStore() override;
    OdbcStore(const OdbcStore&) = delete;
    OdbcStore& operator=(const OdbcStore&) = delete;

    std::string Where() const override { return where_; }
    // Both throw StoreUnreachable when the connection is lost: the store is then done with.
    void Put(const Record& record) override;
    std::vector<Record> Find(const RecordFilter& filter) override;
    // Summed in the database by the Linux stores' grouped queries, in one read-only snapshot.
    LineFigures Figures(const RecordFilter& filter) override;

    struct Session;  // the handles, shared with a call that outlives its deadline

  private:
    // Runs `work` on its own thread within `limit`.
    void Bounded(std::chrono::milliseconds limit, const std::string& waiting_for,
                 std::function<void(Session&)> work);

    std::string where_;
    OdbcLimits limits_;
    std::shared_ptr<Session> session_;
};

}  // namespace lumo::records
