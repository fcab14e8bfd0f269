// The ODBC records store against a fake of the ODBC calls it makes: every way each call can
// fail, what it writes and reads, and that no handle outlives a failure.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stores/odbc/odbc_store.h"
#include "stores/odbc/open_odbc.h"
#include "records/report/line_figures.h"
#include "records/record_row.h"
#include "records/record_json.h"
#include "records/uuid.h"
#include "tests/records/sample_record.h"

namespace lumo::records {
namespace {

using Text = std::optional<std::wstring>;

using testing::Running;
using testing::Sample;

class FakeOdbc : public OdbcCalls {
  public:
    // The nth call of `call` (counted from when it was armed), or the first ExecDirect whose
    // text holds `sql`, fails with `state` and `message`, or hangs until Release().
    struct Fault {
        std::string call;
        int nth = 1;
        std::string sql;
        std::wstring state = L"HY000";
        std::wstring message = L"it failed";
        bool hang = false;
    };

    void Arm(Fault fault) {
        const std::lock_guard lock(mutex_);
        fault_ = std::move(fault);
        counts_.clear();
    }
    void Release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }
    bool Hanging() {
        const std::lock_guard lock(mutex_);
        return hanging_;
    }
    int LiveHandles() {
        const std::lock_guard lock(mutex_);
        return live_;
    }

    std::wstring dbms = L"PostgreSQL";
    long long schema_version = 1;
    std::vector<std::vector<Text>> rows;  // what a search of records finds
    // What any other query answers (none: no row).
    std::function<std::vector<std::vector<Text>>(const std::wstring& sql)> answer;
    // What was done, in order.
    std::wstring connection;
    std::vector<std::wstring> executed;
    std::vector<std::vector<Text>> bound;  // each ExecDirect's parameters
    std::vector<SQLSMALLINT> ended;         // EndTran's completions
    std::vector<SQLULEN> autocommit;

    SQLRETURN AllocHandle(SQLSMALLINT, SQLHANDLE, SQLHANDLE* output) override {
        if (const auto rc = Hit("AllocHandle")) return *rc;
        const std::lock_guard lock(mutex_);
        *output = new int(0);
        ++live_;
        return SQL_SUCCESS;
    }
    SQLRETURN FreeHandle(SQLSMALLINT, SQLHANDLE handle) override {
        const std::lock_guard lock(mutex_);
        delete static_cast<int*>(handle);
        --live_;
        return SQL_SUCCESS;
    }
    SQLRETURN SetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) override {
        return Hit("SetEnvAttr").value_or(SQL_SUCCESS);
    }
    SQLRETURN SetConnectAttr(SQLHDBC, SQLINTEGER attribute, SQLPOINTER value,
                             SQLINTEGER) override {
        if (const auto rc = Hit("SetConnectAttr")) return *rc;
        if (attribute == SQL_ATTR_AUTOCOMMIT)
            autocommit.push_back(reinterpret_cast<SQLULEN>(value));
        return SQL_SUCCESS;
    }
    SQLRETURN DriverConnect(SQLHDBC, SQLWCHAR* in, SQLSMALLINT in_length, SQLWCHAR*, SQLSMALLINT,
                            SQLSMALLINT*) override {
        connection.assign(reinterpret_cast<wchar_t*>(in), static_cast<std::size_t>(in_length));
        return Hit("DriverConnect").value_or(SQL_SUCCESS);
    }
    SQLRETURN Disconnect(SQLHDBC) override { return SQL_SUCCESS; }
    SQLRETURN GetInfo(SQLHDBC, SQLUSMALLINT, SQLPOINTER value, SQLSMALLINT max,
                      SQLSMALLINT* length) override {
        if (const auto rc = Hit("GetInfo")) return *rc;
        const std::size_t chars =
            std::min(dbms.size(), static_cast<std::size_t>(max) / sizeof(wchar_t) - 1);
        std::copy_n(dbms.data(), chars, static_cast<wchar_t*>(value));
        static_cast<wchar_t*>(value)[chars] = L'\0';
        *length = static_cast<SQLSMALLINT>(dbms.size() * sizeof(wchar_t));
        return SQL_SUCCESS;
    }
    SQLRETURN SetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) override {
        return Hit("SetStmtAttr").value_or(SQL_SUCCESS);
    }
    SQLRETURN BindParameter(SQLHSTMT, SQLUSMALLINT number, SQLSMALLINT c_type, SQLSMALLINT,
                            SQLULEN, SQLPOINTER value, SQLLEN, SQLLEN* indicator) override {
        if (const auto rc = Hit("BindParameter")) return *rc;
        EXPECT_EQ(c_type, SQL_C_WCHAR);
        params_[number] = {static_cast<const wchar_t*>(value), indicator};
        return SQL_SUCCESS;
    }
    SQLRETURN ExecDirect(SQLHSTMT, SQLWCHAR* text, SQLINTEGER length) override {
        const std::wstring sql(reinterpret_cast<wchar_t*>(text), static_cast<std::size_t>(length));
        executed.push_back(sql);
        std::vector<Text> values;
        for (const auto& [number, param] : params_) {
            values.push_back(*param.second == SQL_NULL_DATA ? Text() : Text(param.first));
        }
        bound.push_back(values);
        params_.clear();
        if (const auto rc = Hit("ExecDirect", sql)) return *rc;
        result_.clear();
        next_ = 0;
        if (sql.find(L"to_regclass") != std::wstring::npos) {
            result_ = {{schema_version ? L"1" : L"0"}};
        } else if (sql.find(L"max(version)") != std::wstring::npos) {
            result_ = {{std::to_wstring(schema_version)}};
        } else if (sql.starts_with(L"SELECT id")) {
            result_ = rows;
        } else if (answer) {
            result_ = answer(sql);
        }
        return SQL_SUCCESS;
    }
    SQLRETURN NumResultCols(SQLHSTMT, SQLSMALLINT* count) override {
        if (const auto rc = Hit("NumResultCols")) return *rc;
        *count = static_cast<SQLSMALLINT>(result_.empty() ? 0 : result_.front().size());
        return SQL_SUCCESS;
    }
    SQLRETURN Fetch(SQLHSTMT) override {
        if (const auto rc = Hit("Fetch")) return *rc;
        if (next_ >= result_.size()) return SQL_NO_DATA;
        row_ = result_[next_++];
        read_.assign(row_.size(), 0);
        return SQL_SUCCESS;
    }
    SQLRETURN GetData(SQLHSTMT, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER value,
                      SQLLEN buffer_length, SQLLEN* indicator) override {
        if (const auto rc = Hit("GetData")) return *rc;
        EXPECT_EQ(c_type, SQL_C_WCHAR);
        const Text& cell = row_.at(column - 1u);
        if (!cell) {
            *indicator = SQL_NULL_DATA;
            return SQL_SUCCESS;
        }
        std::size_t& done = read_[column - 1u];
        if (done > 0 && done >= cell->size()) return SQL_NO_DATA;
        const std::size_t left = cell->size() - done;
        const std::size_t room = static_cast<std::size_t>(buffer_length) / sizeof(wchar_t) - 1;
        const std::size_t now = std::min(left, room);
        std::copy_n(cell->data() + done, now, static_cast<wchar_t*>(value));
        static_cast<wchar_t*>(value)[now] = L'\0';
        *indicator = static_cast<SQLLEN>(left * sizeof(wchar_t));
        done += now;
        if (done == 0) done = 1;  // an empty text has been read too
        return now < left ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    }
    SQLRETURN EndTran(SQLHDBC, SQLSMALLINT completion) override {
        ended.push_back(completion);
        return Hit("EndTran").value_or(SQL_SUCCESS);
    }
    SQLRETURN GetDiagRec(SQLSMALLINT, SQLHANDLE, SQLSMALLINT number, SQLWCHAR* state, SQLINTEGER*,
                         SQLWCHAR* message, SQLSMALLINT max, SQLSMALLINT* length) override {
        if (number != 1 || !failed_) return SQL_NO_DATA;
        std::copy_n(fault_.state.c_str(), 6, reinterpret_cast<wchar_t*>(state));
        const std::size_t chars = std::min<std::size_t>(fault_.message.size(), max - 1u);
        std::copy_n(fault_.message.data(), chars, reinterpret_cast<wchar_t*>(message));
        reinterpret_cast<wchar_t*>(message)[chars] = L'\0';
        *length = static_cast<SQLSMALLINT>(chars);
        return SQL_SUCCESS;
    }

  private:
    std::optional<SQLRETURN> Hit(const std::string& call, const std::wstring& sql = L"") {
        std::unique_lock lock(mutex_);
        if (fault_.call != call) return std::nullopt;
        if (!fault_.sql.empty()) {
            if (sql.find(std::wstring(fault_.sql.begin(), fault_.sql.end())) == std::wstring::npos)
                return std::nullopt;
        } else if (++counts_[call] != fault_.nth) {
            return std::nullopt;
        }
        fault_.call += " (done)";  // once
        failed_ = true;
        if (fault_.hang) {
            hanging_ = true;
            wake_.wait(lock, [&] { return released_; });
            return SQL_ERROR;
        }
        return SQL_ERROR;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Fault fault_;
    bool failed_ = false;
    bool released_ = false;
    bool hanging_ = false;
    std::map<std::string, int> counts_;
    int live_ = 0;
    std::map<SQLUSMALLINT, std::pair<const wchar_t*, SQLLEN*>> params_;
    std::vector<std::vector<Text>> result_;
    std::size_t next_ = 0;
    std::vector<Text> row_;
    std::vector<std::size_t> read_;
};

constexpr const char* kUrl = "postgresql://line:pw-S3CRET@db.example:5433/records";
// The driver named as the tests' hosts name it (the default differs by the program's width).
constexpr const char* kDriver = "PostgreSQL Unicode";

OdbcTarget Target(const std::string& url = kUrl) {
    std::string error;
    auto target = MakeOdbcTarget(url, kDriver, error);
    EXPECT_TRUE(target) << error;
    return *target;
}

// A call that hangs is given up after this; calls that answer get all the time a loaded
// machine may need, so that no case hangs on how fast it runs.
OdbcLimits Short() {
    OdbcLimits limits;
    limits.login = std::chrono::milliseconds(300);
    limits.query = std::chrono::milliseconds(300);
    return limits;
}

OdbcLimits Patient() {
    OdbcLimits limits;
    limits.login = std::chrono::minutes(2);
    limits.query = std::chrono::minutes(2);
    return limits;
}

std::vector<Text> AsRow(const Record& record) {
    std::vector<Text> row;
    for (const auto& field : RecordRow(record))
        row.push_back(field ? Text(std::wstring(field->begin(), field->end())) : Text());
    return row;
}

enum class Phase { kOpen, kPut, kFind, kFigures };
enum class Outcome { kUnreachable, kError };

struct FailCase {
    const char* name;
    Phase phase;
    FakeOdbc::Fault fault;
    Outcome outcome;
    const char* said;  // in the message
    long long schema_version = 1;
};

void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class OdbcFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(OdbcFailure, EndsAsItShouldAndFreesEveryHandle) {
    const FailCase& c = GetParam();
    auto odbc = std::make_shared<FakeOdbc>();
    odbc->schema_version = c.schema_version;
    odbc->rows = {AsRow(Sample())};
    std::string message;
    bool unreachable = false;
    {
        std::unique_ptr<OdbcStore> store;
        try {
            if (c.phase == Phase::kOpen) odbc->Arm(c.fault);
            // A login that hangs meets its deadline; a later call that hangs is given up as a
            // store being closed gives it up, so the login before it has all the time it needs.
            OdbcLimits limits = c.fault.hang && c.phase == Phase::kOpen ? Short() : Patient();
            if (c.fault.hang && c.phase != Phase::kOpen)
                limits.abandon = [odbc] { return odbc->Hanging(); };
            store = std::make_unique<OdbcStore>(odbc, Target(), limits);
            if (c.phase != Phase::kOpen) odbc->Arm(c.fault);
            if (c.phase == Phase::kPut) store->Put(Sample());
            if (c.phase == Phase::kFind) store->Find({});
            if (c.phase == Phase::kFigures) store->Figures({});
            FAIL() << "no failure";
        } catch (const StoreUnreachable& e) {
            unreachable = true;
            message = e.what();
        } catch (const StoreError& e) {
            message = e.what();
        }
        if (c.phase != Phase::kOpen) {
            // The store is done with its connection: the next call fails too, without it.
            EXPECT_THROW(store->Put(Sample()), StoreUnreachable);
        }
    }
    EXPECT_EQ(unreachable, c.outcome == Outcome::kUnreachable) << message;
    EXPECT_NE(message.find(c.said), std::string::npos) << message;
    EXPECT_NE(message.find("postgresql://line@db.example:5433/records"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("S3CRET"), std::string::npos) << message;
    if (c.fault.hang) {
        odbc->Release();  // the abandoned call returns and frees its connection on its own
    } else {
        EXPECT_EQ(odbc->LiveHandles(), 0);
    }
}

FakeOdbc::Fault Call(const char* call, int nth = 1, const wchar_t* state = L"HY000",
                     const wchar_t* message = L"it failed") {
    return {call, nth, "", state, message, false};
}
FakeOdbc::Fault Sql(const char* sql, const wchar_t* state, const wchar_t* message) {
    return {"ExecDirect", 1, sql, state, message, false};
}
FakeOdbc::Fault Hang(const char* call) { return {call, 1, "", L"HYT00", L"", true}; }

const FailCase kFailCases[] = {
    {"EnvironmentRefused", Phase::kOpen, Call("AllocHandle", 1), Outcome::kError, "ODBC cannot"},
    {"Odbc3Refused", Phase::kOpen, Call("SetEnvAttr"), Outcome::kError, "ODBC 3"},
    {"ConnectionHandleRefused", Phase::kOpen, Call("AllocHandle", 2), Outcome::kError,
     "cannot make a connection"},
    {"LoginTimeoutRefused", Phase::kOpen, Call("SetConnectAttr"), Outcome::kError, "login"},
    {"DriverNotInstalled", Phase::kOpen,
     Call("DriverConnect", 1, L"IM002", L"Data source name not found"), Outcome::kError,
     "\"PostgreSQL Unicode\" is not installed: install psqlODBC"},
    {"DriverNotFoundByUnixOdbc", Phase::kOpen,
     Call("DriverConnect", 1, L"01000",
          L"[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode' : file not found"),
     Outcome::kError, "is not installed"},
    {"DriverOfAnotherWidth", Phase::kOpen,
     Call("DriverConnect", 1, L"IM014",
          L"[ODBC Driver Manager] The DSN's driver and the application differ in "
          L"architecture"),
     Outcome::kError, "%windir%\\SysWOW64\\odbcad32.exe"},
    {"SettingUnknownToTheDriversLibpq", Phase::kOpen,
     Call("DriverConnect", 1, L"08001", L"invalid connection option \"sslnegotiation\""),
     Outcome::kError, "invalid connection option"},
    {"CertificateOfAnotherName", Phase::kOpen,
     Call("DriverConnect", 1, L"08001",
          L"server certificate for \"localhost\" does not match host name \"db.example\""),
     Outcome::kError, "does not match host name"},
    {"ServerDown", Phase::kOpen,
     Call("DriverConnect", 1, L"08001", L"could not connect to server: Connection refused"),
     Outcome::kUnreachable, "Connection refused"},
    {"PasswordRefused", Phase::kOpen,
     Call("DriverConnect", 1, L"08001", L"FATAL:  password authentication failed for user"),
     Outcome::kError, "password authentication failed"},
    {"ServerStarting", Phase::kOpen,
     Call("DriverConnect", 1, L"08001", L"FATAL:  the database system is starting up"),
     Outcome::kUnreachable, "starting up"},
    {"LoginRefused", Phase::kOpen, Call("DriverConnect", 1, L"28000", L"no such role"),
     Outcome::kError, "no such role"},
    {"LoginHangs", Phase::kOpen, Hang("DriverConnect"),
     Outcome::kUnreachable, "no answer to the login in time"},
    {"DatabaseNameUnknown", Phase::kOpen, Call("GetInfo"), Outcome::kError,
     "cannot tell which database"},
    {"StatementHandleLost", Phase::kOpen, Call("AllocHandle", 3, L"08S01", L"link failure"),
     Outcome::kUnreachable, "link failure"},
    {"QueryTimeoutRefused", Phase::kOpen, Call("SetStmtAttr"), Outcome::kError, "time zone"},
    {"ServerShuttingDown", Phase::kOpen,
     Sql("SET TIME ZONE", L"57P01", L"terminating connection"),
     Outcome::kUnreachable, "terminating connection"},
    {"SchemaUnreadable", Phase::kOpen,
     Sql("to_regclass", L"42501", L"permission denied"), Outcome::kError,
     "cannot read its schema: permission denied"},
    {"SchemaRowLost", Phase::kOpen, Call("Fetch", 1, L"08S01", L"connection lost"),
     Outcome::kUnreachable, "connection lost"},
    {"SchemaValueUnreadable", Phase::kOpen, Call("GetData"), Outcome::kError,
     "cannot read its schema"},
    {"SchemaMayNotBeMade", Phase::kOpen,
     Sql("CREATE TABLE IF NOT EXISTS", L"42501", L"permission denied"),
     Outcome::kError, "records --init", 0},
    {"SchemaCommitLost", Phase::kOpen, Call("EndTran", 1, L"08S01", L"connection lost"),
     Outcome::kUnreachable, "connection lost", 0},
    {"ParameterRefused", Phase::kPut, Call("BindParameter", 3), Outcome::kError,
     "cannot write a record"},
    {"WriteLost", Phase::kPut, Call("ExecDirect", 1, L"08S01", L"server closed the connection"),
     Outcome::kUnreachable, "server closed the connection"},
    {"WriteRefused", Phase::kPut, Call("ExecDirect", 1, L"23502", L"null value in column"),
     Outcome::kError, "cannot write a record: null value"},
    {"WriteTimedOut", Phase::kPut, Call("ExecDirect", 1, L"HYT00", L"timeout expired"),
     Outcome::kUnreachable, "timeout expired"},
    {"WriteHangs", Phase::kPut, Hang("ExecDirect"),
     Outcome::kUnreachable, "given up on while waiting to a statement"},
    {"SearchHangs", Phase::kFind, Hang("Fetch"), Outcome::kUnreachable,
     "given up on while waiting to a search"},
    {"FiguresColumnsUnknown", Phase::kFigures, Call("NumResultCols"), Outcome::kError,
     "cannot sum records"},
    {"FiguresLost", Phase::kFigures, Sql("ORDER BY unit", L"08S01", L"connection lost"),
     Outcome::kUnreachable, "connection lost"},
    {"SearchRowUnreadable", Phase::kFind, Call("GetData", 5, L"22018", L"bad character"),
     Outcome::kError, "cannot read records: bad character"},
};

INSTANTIATE_TEST_SUITE_P(EachCall, OdbcFailure, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OdbcStore, ConnectsThroughTheDriverWithTheUrlsPartsAndShowsNoPassword) {
    auto odbc = std::make_shared<FakeOdbc>();
    const std::string url = "postgresql://line:pw%7DS3CRET;x@DB.example:5433/records?sslmode=disable";
    OdbcStore store(odbc, Target(url), Patient());
    EXPECT_EQ(odbc->connection,
              L"Driver={PostgreSQL Unicode};Server=db.example;Port=5433;Database=records;"
              L"Uid=line;Pwd={pw}}S3CRET;x};SSLmode=disable;");
    EXPECT_EQ(store.Where(), "postgresql://line@db.example:5433/records");
}

// Each libpq setting of a target reaches the driver under the keyword that means the same, or
// the target is refused: none is dropped.
TEST(OdbcStore, EveryConnectionSettingIsPassedOnOrRefused) {
    const std::wstring base =
        L"Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=records;Uid=line;"
        L"Pwd=S3CRET;";
    struct Case {
        const char* target;
        const wchar_t* settings;  // after the base; null: refused
        const char* why = "";      // in the refusal
    } cases[] = {
        {"postgresql://line:S3CRET@db/records?sslmode=verify-full", L"SSLmode=verify-full;"},
        {"postgresql://line:S3CRET@db/records?ssl=true", L"SSLmode=require;"},
        {"host=db dbname=records user=line password=S3CRET sslmode=require "
         "sslrootcert='C:\\\\certs\\\\root ca.crt'",
         L"SSLmode=require;pqopt={sslrootcert='C:\\\\certs\\\\root ca.crt'};"},
        {"postgresql://line:S3CRET@db/records?sslcert=c.crt&sslkey=c.key&sslrootcert=r.crt",
         L"pqopt={sslcert='c.crt' sslkey='c.key' sslrootcert='r.crt'};"},
        {"postgresql://line:S3CRET@db/records?hostaddr=10.0.0.7&connect_timeout=3"
         "&target_session_attrs=read-write",
         L"pqopt={connect_timeout='3' hostaddr='10.0.0.7' target_session_attrs='read-write'};"},
        // libpq's quoting inside, ODBC's braces around: a quote, a brace, a ";".
        {"postgresql://line:S3CRET@db/records?options=-c%20search_path%3D'a%7Db%3Bc'",
         L"pqopt={options='-c search_path=\\'a}}b;c\\''};"},
        {"postgresql://line:S3CRET@db/records?keepalives_idle=30&keepalives_interval=5",
         L"KeepaliveTime=30;KeepaliveInterval=5;"},
        {"postgresql://line:S3CRET@db/records?sslpassword=KEYS3CRET",
         L"pqopt={sslpassword='KEYS3CRET'};"},
        {"postgresql://line:S3CRET@db/records?tty=x", L""},
        {"postgresql://line:S3CRET@db/records?sslmode=verify", nullptr, "sslmode"},
        {"postgresql://line:S3CRET@db/records?client_encoding=LATIN1", nullptr,
         "client_encoding"},
        {"postgresql://line:S3CRET@db/records?service=line", nullptr, "service"},
        {"postgresql://line:S3CRET@db/records?replication=true", nullptr, "replication"},
        {"postgresql://line:S3CRET@db/records?requiressl=1", nullptr, "sslmode=require"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto made = MakeOdbcTarget(c.target, kDriver, error);
        if (!c.settings) {
            EXPECT_FALSE(made) << c.target;
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
            EXPECT_EQ(error.find("S3CRET"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(made) << c.target << ": " << error;
        EXPECT_EQ(made->connection, base + c.settings) << c.target;
        EXPECT_EQ(made->where, "postgresql://line@db:5432/records") << c.target;
    }
}

TEST(OdbcStore, OdbcSettingsAreSplitAsOdbcSplitsThem) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> settings;  // empty with `why`
        const char* why = nullptr;
    } cases[] = {
        {"DSN=line;UID=a", {{"DSN", "line"}, {"UID", "a"}}},
        {" dsn = line db ;;PWD={x;DSN=evil}", {{"dsn", "line db"}, {"PWD", "x;DSN=evil"}}},
        {"PWD={a}}b;c}}};DSN={l;1}", {{"PWD", "a}b;c}"}, {"DSN", "l;1"}}},
        {"DSN=line;", {{"DSN", "line"}}},
        {"DSN=line;PWD={open", {}, "closing"},
        {"DSN=line;PWD={a}b", {}, "after"},
        {"DSN=line;justaword", {}, "without \"=\""},
        {"=x", {}, "without its name"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto parsed = ParseOdbcSettings(c.text, error);
        if (c.why) {
            EXPECT_FALSE(parsed) << c.text;
            EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& s : *parsed) got.emplace_back(s.key, s.value);
        EXPECT_EQ(got, c.settings) << c.text;
    }
}

// The name shown and the outbox's key come from the DSN setting alone, never from inside
// another setting's braces.
TEST(OdbcStore, AnOdbcTargetIsNamedByItsDataSourceOnly) {
    struct Case {
        const char* target;
        const char* where;  // null: refused
    } cases[] = {
        {"odbc:PWD={S3CRET;DSN=evil};DSN=line", "odbc:DSN=line"},
        {"odbc:dsn=line", "odbc:DSN=line"},
        {"odbc:Dsn={line;b}", "odbc:DSN=line;b"},
        {"odbc:PWD={S3CRET;DSN=evil}", nullptr},
        {"odbc:DSN=line;PWD={S3CRET", nullptr},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto made = MakeOdbcTarget(c.target, kDriver, error);
        EXPECT_EQ(error.find("S3CRET"), std::string::npos) << error;
        if (!c.where) {
            EXPECT_FALSE(made) << c.target;
            continue;
        }
        ASSERT_TRUE(made) << c.target << ": " << error;
        EXPECT_EQ(made->where, c.where) << c.target;
        // The driver reads the settings as they were written.
        EXPECT_EQ(made->connection, std::wstring(c.target + 5, c.target + std::strlen(c.target)));
    }
}

// A data source of the other width (a 64-bit DSN seen by the 32-bit program): refused before
// anything is queued, naming where each width's data sources are set up.
TEST(OdbcStore, ADataSourceOfAnotherWidthIsRefusedBeforeARun) {
    auto odbc = std::make_shared<FakeOdbc>();
    odbc->Arm(Call("DriverConnect", 1, L"IM014",
                   L"[ODBC Driver Manager] The DSN's driver and the application differ in "
                   L"architecture"));
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("lumo-im014-" + NewUuid());
    OdbcOpenSettings settings;
    settings.odbc = odbc;
    settings.data_folder = folder.string();
    settings.limits = Patient();
    const OpenedRecords opened = OpenOdbcRecords("odbc:DSN=line;PWD=S3CRET", settings);
    EXPECT_FALSE(opened.store);
    EXPECT_NE(opened.error.find("ODBC Data Sources (32-bit)"), std::string::npos) << opened.error;
    EXPECT_NE(opened.error.find("%windir%\\SysWOW64\\odbcad32.exe"), std::string::npos)
        << opened.error;
    EXPECT_NE(opened.error.find("\"line\""), std::string::npos) << opened.error;
    EXPECT_EQ(opened.error.find("S3CRET"), std::string::npos) << opened.error;
    EXPECT_EQ(opened.error.find('\n'), std::string::npos) << opened.error;
    // Nothing queued: no outbox journal was made.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The line's figures are summed by the database in one read-only snapshot, never by reading
// every record.
TEST(OdbcStore, SumsTheFiguresFromOneReadUnitByUnit) {
    auto odbc = std::make_shared<FakeOdbc>();
    // unit, id, station, serial, port, image, blocks, started, ended, outcome, reason
    odbc->answer = [](const std::wstring& sql) -> std::vector<std::vector<Text>> {
        if (!sql.starts_with(L"SELECT unit, id, station")) return {};
        return {{L"A", L"1", L"line-1", L"A", L"1-2", L"built-in primary", L"988",
                 L"2026-12-10T08:00:00.000Z", L"2026-12-10T08:00:12.000Z", L"failed",
                 L"write-failed"},
                {L"A", L"2", L"line-1", L"A", L"1-2", L"built-in primary", L"988",
                 L"2026-12-10T09:00:00.000Z", L"2026-12-10T09:00:12.000Z", L"updated", {}},
                {L"B", L"3", L"line-2", L"B", L"1-3", L"built-in primary", L"988",
                 L"2026-12-11T07:30:00.000Z", L"2026-12-11T07:30:05.000Z", L"failed",
                 L"resume-timeout"}};
    };
    OdbcStore store(odbc, Target(), Patient());
    const std::size_t before = odbc->executed.size();
    odbc->autocommit.clear();
    RecordFilter filter;
    filter.since = "2026-12-10T00:00:00.000Z";
    filter.station = "line-1";
    const LineFigures figures = store.Figures(filter);
    EXPECT_EQ(figures.records, 3u);
    EXPECT_EQ(figures.first_started, "2026-12-10T08:00:00.000Z");
    EXPECT_EQ(figures.last_started, "2026-12-11T07:30:00.000Z");
    EXPECT_EQ(figures.all.failed, 2u);
    EXPECT_EQ(figures.all.units, 2u);
    EXPECT_EQ(figures.all.units_updated, 1u);
    ASSERT_EQ(figures.stations.size(), 2u);
    EXPECT_EQ(figures.stations[1].station, "line-2");
    EXPECT_EQ(figures.stations[1].units, 1u);
    ASSERT_EQ(figures.actions.size(), 1u);
    EXPECT_EQ(figures.actions[0].unit, "B");

    const std::vector<std::wstring> run(odbc->executed.begin() + static_cast<long>(before),
                                        odbc->executed.end());
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], L"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    // The matching rows read once, a unit's attempts together, not a search of the records.
    EXPECT_TRUE(run[1].ends_with(L" ORDER BY unit")) << run[1];
    // ODBC's markers, the time cast to its column's type.
    EXPECT_NE(run[1].find(L"station = ? AND started_at >= CAST(? AS timestamptz)"),
              std::wstring::npos)
        << run[1];
    EXPECT_EQ(odbc->bound[before + 1], (std::vector<Text>{L"line-1", L"2026-12-10T00:00:00.000Z"}));
    EXPECT_EQ(odbc->autocommit, (std::vector<SQLULEN>{SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}));
    EXPECT_EQ(odbc->ended, std::vector<SQLSMALLINT>{SQL_COMMIT});
}

TEST(OdbcStore, ThePasswordReachesTheDriverInEveryFormTheTargetGivesIt) {
    struct Case {
        const char* target;
        const wchar_t* password;  // as the connection string carries it
    } cases[] = {
        {"postgresql://line:S3CRET@db/records", L"Pwd=S3CRET;"},
        {"postgresql://line@db/records?sslmode=disable&password=S3CRET", L"Pwd=S3CRET;"},
        {"host=db dbname=records user=line password='S3 CRET'", L"Pwd=S3 CRET;"},
        {"postgresql://line@db/records", nullptr},
    };
    for (const Case& c : cases) {
        const OdbcTarget target = Target(c.target);
        EXPECT_EQ(target.where, "postgresql://line@db:5432/records") << c.target;
        if (c.password) {
            EXPECT_NE(target.connection.find(c.password), std::wstring::npos) << c.target;
        } else {
            EXPECT_EQ(target.connection.find(L"Pwd="), std::wstring::npos) << c.target;
        }
    }
}

TEST(OdbcStore, TargetsThatCannotBeMadeSayWhyWithoutTheirSecret) {
    struct Case {
        const char* target;
        const char* why;
    } cases[] = {
        {"odbc:PWD=S3CRET;UID=line", "odbc:DSN=NAME"},
        {"postgresql://line:S3CRET@a,b/records", "more than one host"},
        {"postgresql://line:S3CRET@db:port/records", "port"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(MakeOdbcTarget(c.target, kDriver, error)) << c.target;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(error.find("S3CRET"), std::string::npos) << error;
    }
    std::string error;
    const auto dsn = MakeOdbcTarget("odbc:DSN=line db;PWD=S3CRET", kDriver, error);
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->where, "odbc:DSN=line db");
    EXPECT_EQ(dsn->connection, L"DSN=line db;PWD=S3CRET");
}

TEST(OdbcStore, ADataSourceThatIsNotPostgresIsRefused) {
    auto odbc = std::make_shared<FakeOdbc>();
    odbc->dbms = L"Microsoft SQL Server";
    std::string error;
    try {
        OdbcStore store(odbc, *MakeOdbcTarget("odbc:DSN=line", "", error), Patient());
        FAIL();
    } catch (const StoreUnreachable&) {
        FAIL();
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(),
                     "records database odbc:DSN=line is Microsoft SQL Server, not PostgreSQL: "
                     "records are kept in PostgreSQL only");
    }
    EXPECT_EQ(odbc->LiveHandles(), 0);
}

TEST(OdbcStore, AMissingDataSourceIsNamed) {
    auto odbc = std::make_shared<FakeOdbc>();
    odbc->Arm(Call("DriverConnect", 1, L"IM002", L"Data source name not found"));
    std::string error;
    try {
        OdbcStore store(odbc, *MakeOdbcTarget("odbc:DSN=line", "", error), Patient());
        FAIL();
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("no ODBC data source named \"line\""),
                  std::string::npos)
            << e.what();
    }
}

TEST(OdbcStore, WritesEveryFieldAsWideTextTypedByItsColumn) {
    auto odbc = std::make_shared<FakeOdbc>();
    OdbcStore store(odbc, Target(), Patient());
    Record record = Sample();
    record.image = "C:\\Images\\固件-é.bin";
    record.serial.reset();
    record.reason.reset();
    store.Put(record);
    const std::wstring& sql = odbc->executed.back();
    EXPECT_TRUE(sql.starts_with(L"INSERT INTO records")) << sql;
    EXPECT_NE(sql.find(L"VALUES (CAST(? AS uuid), CAST(? AS text)"), std::wstring::npos) << sql;
    EXPECT_NE(sql.find(L"CAST(? AS timestamptz)"), std::wstring::npos) << sql;
    EXPECT_NE(sql.find(L"ON CONFLICT (id) DO UPDATE"), std::wstring::npos) << sql;
    std::vector<Text> expected = AsRow(record);
    expected[8] = L"C:\\Images\\\u56fa\u4ef6-\u00e9.bin";  // UTF-16, not the UTF-8 bytes
    EXPECT_EQ(odbc->bound.back(), expected);
    EXPECT_FALSE(odbc->bound.back()[5]);  // serial: null, not ""
}

TEST(OdbcStore, ReadsRowsBackWhateverTheirLengthAndNulls) {
    auto odbc = std::make_shared<FakeOdbc>();
    Record a = Sample("M8V-1");
    a.image = std::string(700, 'x') + ".bin";  // read in several pieces
    Record b = Running(Sample("M8V-2"));
    odbc->rows = {AsRow(a), AsRow(b)};
    OdbcStore store(odbc, Target(), Patient());
    RecordFilter filter;
    filter.since = "2026-12-11T00:00:00.000Z";
    filter.serial = "M8V-1";
    EXPECT_EQ(store.Find(filter), (std::vector<Record>{a, b}));
    const std::wstring& sql = odbc->executed.back();
    EXPECT_NE(sql.find(L"serial = ?"), std::wstring::npos) << sql;
    EXPECT_NE(sql.find(L"started_at >= CAST(? AS timestamptz)"), std::wstring::npos) << sql;
    EXPECT_EQ(odbc->bound.back(),
              (std::vector<Text>{L"M8V-1", L"2026-12-11T00:00:00.000Z"}));
}

TEST(OdbcStore, MakesAMissingSchemaInOneTransaction) {
    auto odbc = std::make_shared<FakeOdbc>();
    odbc->schema_version = 0;
    OdbcStore store(odbc, Target(), Patient());
    bool made = false;
    for (const auto& sql : odbc->executed) made |= sql.starts_with(L"CREATE TABLE records (");
    EXPECT_TRUE(made);
    EXPECT_EQ(odbc->ended, std::vector<SQLSMALLINT>{SQL_COMMIT});
    EXPECT_EQ(odbc->autocommit, (std::vector<SQLULEN>{SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}));
}

TEST(OdbcStore, ACurrentSchemaIsOnlyRead) {
    auto odbc = std::make_shared<FakeOdbc>();
    OdbcStore store(odbc, Target(), Patient());
    for (const auto& sql : odbc->executed) {
        EXPECT_FALSE(sql.starts_with(L"CREATE")) << sql;
        EXPECT_FALSE(sql.starts_with(L"INSERT")) << sql;
    }
    EXPECT_TRUE(odbc->ended.empty());
}

TEST(OdbcStore, ANewerSchemaIsRefused) {
    auto odbc = std::make_shared<FakeOdbc>();
    odbc->schema_version = kSchemaVersion + 1;
    EXPECT_THROW(OdbcStore(odbc, Target(), Patient()), StoreError);
    EXPECT_EQ(odbc->LiveHandles(), 0);
}

TEST(OdbcStore, AWaitGivenUpEndsAtOnce) {
    auto odbc = std::make_shared<FakeOdbc>();
    odbc->Arm(Hang("DriverConnect"));
    OdbcLimits limits;  // the default 5 s: abandoning it must not wait that long
    limits.abandon = [] { return true; };
    try {
        OdbcStore store(odbc, Target(), limits);
        FAIL();
    } catch (const StoreUnreachable& e) {
        EXPECT_NE(std::string(e.what()).find("given up"), std::string::npos) << e.what();
    }
    odbc->Release();
}

}  // namespace
}  // namespace lumo::records
