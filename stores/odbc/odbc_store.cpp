#include "stores/odbc/odbc_store.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "records/pg_target.h"
#include "records/report/line_figures.h"
#include "records/record_row.h"
#include "records/records_target.h"
#include "stores/sql/report_queries.h"

namespace lumo::records {

namespace {

std::wstring Wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The inside of a braced value: each "}" doubled.
std::wstring Braced(std::string_view value) {
    std::wstring out;
    for (const wchar_t c : Wide(value)) {
        out += c;
        if (c == L'}') out += L'}';
    }
    return out;
}

// A value in a connection string, braced only where it must be (";", braces, an edge space):
// drivers read a plain value as it is, and some take a braced one's braces as part of it.
std::wstring Value(std::string_view value) {
    const std::wstring wide = Wide(value);
    if (wide.find_first_of(L";{}") == std::wstring::npos &&
        (wide.empty() || (wide.front() != L' ' && wide.back() != L' ')))
        return wide;
    return L"{" + Braced(value) + L"}";
}

SQLULEN Seconds(std::chrono::milliseconds limit) {
    return static_cast<SQLULEN>(
        std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
}


// A statement's failure that is the connection's, not the statement's: class 08 (connection
// exception), HYT (timeouts), 57P (the server shutting down or starting up).
bool ConnectionLost(const std::string& state) {
    return state.empty() || state.starts_with("08") || state.starts_with("HYT") ||
           state.starts_with("57P");
}

}  // namespace

std::optional<std::vector<OdbcSetting>> ParseOdbcSettings(std::string_view text,
                                                          std::string& error) {
    std::vector<OdbcSetting> settings;
    const auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t eq = text.find_first_of("=;", p);
        if (eq == std::string_view::npos || text[eq] == ';') {
            // An empty attribute (";;", a ";" at the end) is nothing; a word alone is an error.
            const std::size_t end = std::min(eq, text.size());
            if (!trim(text.substr(p, end - p)).empty()) {
                error = "an ODBC setting without \"=\"";
                return std::nullopt;
            }
            p = end + 1;
            continue;
        }
        OdbcSetting setting;
        setting.key = std::string(trim(text.substr(p, eq - p)));
        if (setting.key.empty()) {
            error = "an ODBC setting without its name";
            return std::nullopt;
        }
        p = eq + 1;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        if (p < text.size() && text[p] == '{') {
            // Braced: ";" is part of the value, and "}}" is one "}".
            for (++p;; ++p) {
                if (p >= text.size()) {
                    error = "an ODBC value without its closing \"}\"";
                    return std::nullopt;
                }
                if (text[p] == '}') {
                    if (p + 1 < text.size() && text[p + 1] == '}') {
                        setting.value += '}';
                        ++p;
                        continue;
                    }
                    ++p;
                    break;
                }
                setting.value += text[p];
            }
            const std::size_t end = std::min(text.find(';', p), text.size());
            if (!trim(text.substr(p, end - p)).empty()) {
                error = "something after an ODBC value's closing \"}\"";
                return std::nullopt;
            }
            p = end + 1;
        } else {
            const std::size_t end = std::min(text.find(';', p), text.size());
            setting.value = std::string(trim(text.substr(p, end - p)));
            p = end + 1;
        }
        settings.push_back(std::move(setting));
    }
    return settings;
}

namespace {

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A value for libpq's conninfo (the driver's pqopt): always single-quoted, with a quote or a
// backslash escaped by a backslash.
std::string ConninfoValue(const std::string& value) {
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// How each libpq setting of a postgresql:// target reaches the driver. Those the driver has a
// keyword of its own for go under it (psqlODBC refuses a connection where pqopt contradicts
// them); the rest go to the driver's libpq as they are, in its pqopt. A libpq too old to know
// one refuses the connection, which the store tells as a configuration error.
enum class Via { kOwn, kDriver, kLibpq, kIgnored, kRefused };
struct Mapping {
    const char* setting;
    Via via;
    const char* keyword;  // the driver's, for kDriver; why not, for kRefused
};
constexpr Mapping kMappings[] = {
    // Written from the target's parts (PgTarget) and its password.
    {"host", Via::kOwn, ""},
    {"port", Via::kOwn, ""},
    {"dbname", Via::kOwn, ""},
    {"user", Via::kOwn, ""},
    {"password", Via::kOwn, ""},
    {"sslmode", Via::kDriver, "SSLmode"},
    {"keepalives_idle", Via::kDriver, "KeepaliveTime"},
    {"keepalives_interval", Via::kDriver, "KeepaliveInterval"},
    {"hostaddr", Via::kLibpq, ""},
    {"connect_timeout", Via::kLibpq, ""},
    {"options", Via::kLibpq, ""},
    {"application_name", Via::kLibpq, ""},
    {"fallback_application_name", Via::kLibpq, ""},
    {"target_session_attrs", Via::kLibpq, ""},
    {"sslrootcert", Via::kLibpq, ""},
    {"sslcert", Via::kLibpq, ""},
    {"sslkey", Via::kLibpq, ""},
    {"sslpassword", Via::kLibpq, ""},
    {"sslcrl", Via::kLibpq, ""},
    {"sslcrldir", Via::kLibpq, ""},
    {"sslsni", Via::kLibpq, ""},
    {"sslcompression", Via::kLibpq, ""},
    {"sslcertmode", Via::kLibpq, ""},
    {"sslnegotiation", Via::kLibpq, ""},
    {"ssl_min_protocol_version", Via::kLibpq, ""},
    {"ssl_max_protocol_version", Via::kLibpq, ""},
    {"channel_binding", Via::kLibpq, ""},
    {"require_auth", Via::kLibpq, ""},
    {"gssencmode", Via::kLibpq, ""},
    {"gsslib", Via::kLibpq, ""},
    {"gssdelegation", Via::kLibpq, ""},
    {"krbsrvname", Via::kLibpq, ""},
    {"passfile", Via::kLibpq, ""},
    {"requirepeer", Via::kLibpq, ""},
    {"tcp_user_timeout", Via::kLibpq, ""},
    {"keepalives", Via::kLibpq, ""},
    {"keepalives_count", Via::kLibpq, ""},
    // libpq reads and ignores these two.
    {"tty", Via::kIgnored, ""},
    {"authtype", Via::kIgnored, ""},
    {"client_encoding", Via::kRefused, "the driver sets the encoding it converts text with"},
    {"replication", Via::kRefused, "records are not kept over a replication connection"},
    {"service", Via::kRefused,
     "a service's settings would be read by the driver's libpq behind this program's back"},
    {"requiressl", Via::kRefused, "give sslmode=require instead"},
    {"load_balance_hosts", Via::kRefused, "an ODBC connection has one host"},
    {"oauth_client_id", Via::kRefused, "the driver cannot answer an OAuth login"},
};

constexpr const char* kSslModes[] = {"disable", "allow",     "prefer",
                                     "require", "verify-ca", "verify-full"};

}  // namespace

std::optional<OdbcTarget> MakeOdbcTarget(std::string_view target, const std::string& driver,
                                         std::string& error) {
    OdbcTarget made;
    if (IsOdbcTarget(target)) {
        const std::string_view settings = target.substr(5);
        const auto parsed = ParseOdbcSettings(settings, error);
        if (!parsed) return std::nullopt;
        // The data source's name alone is shown: the rest may hold a password.
        std::string dsn;
        for (const OdbcSetting& setting : *parsed)
            if (Upper(setting.key) == "DSN") dsn = setting.value;
        if (dsn.empty()) {
            error = "an odbc: target names its data source: odbc:DSN=NAME";
            return std::nullopt;
        }
        made.connection = Wide(settings);
        made.dsn = dsn;
        made.where = "odbc:DSN=" + dsn;
        return made;
    }
    const auto db = ParsePgTarget(target, error);
    if (!db) return std::nullopt;
    if (db->hosts.size() > 1) {
        error = "more than one host, which an ODBC driver does not take";
        return std::nullopt;
    }
    const auto given = PgTargetSettings(target);
    if (!given) {
        error = "settings that cannot be read";
        return std::nullopt;
    }
    std::wstring driver_settings;
    std::string libpq;
    for (const auto& [setting, value] : *given) {
        const auto* mapping =
            std::find_if(std::begin(kMappings), std::end(kMappings),
                         [&](const Mapping& m) { return setting == m.setting; });
        if (mapping == std::end(kMappings)) {
            error = "the setting " + setting + ", which lumo-flash cannot pass to an ODBC driver";
            return std::nullopt;
        }
        switch (mapping->via) {
            case Via::kOwn:
            case Via::kIgnored:
                break;
            case Via::kRefused:
                error = "the setting " + setting + ", which an ODBC connection cannot honour (" +
                        mapping->keyword + ")";
                return std::nullopt;
            case Via::kDriver:
                if (setting == "sslmode" &&
                    std::find(std::begin(kSslModes), std::end(kSslModes), value) ==
                        std::end(kSslModes)) {
                    error = "an sslmode that is none of disable, allow, prefer, require, "
                            "verify-ca, verify-full";
                    return std::nullopt;
                }
                driver_settings += Wide(mapping->keyword) + L"=" + Value(value) + L";";
                break;
            case Via::kLibpq:
                libpq += (libpq.empty() ? "" : " ") + setting + "=" + ConninfoValue(value);
                break;
        }
    }
    const std::string host =
        db->hosts.empty() || db->hosts.front().empty() ? "localhost" : db->hosts.front();
    const std::string port = db->ports.empty() ? "5432" : db->ports.front();
    // The driver's name always braced: names have spaces.
    made.connection = L"Driver={" + Wide(driver) + L"};Server=" + Value(host) + L";Port=" +
                      Value(port) + L";Database=" + Value(db->dbname) + L";";
    if (!db->user.empty()) made.connection += L"Uid=" + Value(db->user) + L";";
    if (const auto password = PgTargetPassword(target))
        made.connection += L"Pwd=" + Value(*password) + L";";
    made.connection += driver_settings;
    // Braced always, as the driver asks of pqopt.
    if (!libpq.empty()) made.connection += L"pqopt={" + Braced(libpq) + L"};";
    made.driver = driver;
    made.where = ShownTarget(target);
    return made;
}

struct OdbcStore::Session {
    std::shared_ptr<OdbcCalls> odbc;
    std::string where;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;

    ~Session() {
        if (connected) odbc->Disconnect(dbc);
        if (dbc != SQL_NULL_HDBC) odbc->FreeHandle(SQL_HANDLE_DBC, dbc);
        if (env != SQL_NULL_HENV) odbc->FreeHandle(SQL_HANDLE_ENV, env);
    }

    // The first diagnostic of `handle`: its SQLSTATE in `state`, and its message.
    std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle, std::string& state) {
        SQLWCHAR code[6] = {};
        SQLWCHAR message[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        state.clear();
        if (handle == SQL_NULL_HANDLE ||
            !SQL_SUCCEEDED(odbc->GetDiagRec(type, handle, 1, code, &native, message,
                                            static_cast<SQLSMALLINT>(std::size(message)),
                                            &length)))
            return "no diagnostic from the driver";
        state = Utf8(reinterpret_cast<const wchar_t*>(code));
        std::string text = Utf8(reinterpret_cast<const wchar_t*>(message));
        const auto end = text.find('\n');
        if (end != std::string::npos) text.resize(end);
        return text.empty() ? state : text;
    }

    [[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& doing) {
        std::string state;
        const std::string why = Diagnostic(type, handle, state);
        if (ConnectionLost(state))
            throw StoreUnreachable("records database " + where + " cannot be reached: " + why);
        throw StoreError("records database " + where + ": " + doing + ": " + why);
    }

    void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const std::string& doing) {
        if (!SQL_SUCCEEDED(rc)) Fail(type, handle, doing);
    }

    void Connect(const OdbcTarget& target, const OdbcLimits& limits) {
        if (!SQL_SUCCEEDED(odbc->AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
            env = SQL_NULL_HENV;
            throw StoreError("records database " + where + ": ODBC cannot be used here");
        }
        Check(odbc->SetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                               reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_HANDLE_ENV, env, "ODBC 3 is refused");
        if (!SQL_SUCCEEDED(odbc->AllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
            dbc = SQL_NULL_HDBC;
            Fail(SQL_HANDLE_ENV, env, "cannot make a connection");
        }
        const SQLULEN login = Seconds(limits.login);
        Check(odbc->SetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login),
                                   0),
              SQL_HANDLE_DBC, dbc, "cannot bound its login");
        // A driver that has no timeout for later calls is still bounded by the store's deadline.
        odbc->SetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                             reinterpret_cast<SQLPOINTER>(Seconds(limits.query)), 0);
        std::wstring in = target.connection;
        SQLWCHAR out[1024];
        SQLSMALLINT out_length = 0;
        const SQLRETURN rc =
            odbc->DriverConnect(dbc, reinterpret_cast<SQLWCHAR*>(in.data()),
                                static_cast<SQLSMALLINT>(in.size()), out,
                                static_cast<SQLSMALLINT>(std::size(out)), &out_length);
        // What the driver completed may hold the password: it is forgotten at once.
        SecureZeroMemory(out, sizeof out);
        SecureZeroMemory(in.data(), in.size() * sizeof(wchar_t));
        if (!SQL_SUCCEEDED(rc)) {
            std::string state;
            const std::string why = Diagnostic(SQL_HANDLE_DBC, dbc, state);
            // IM002 from Windows' driver manager; unixODBC's (under Wine) cannot open the
            // library it did not find.
            if (state == "IM002" || state == "IM003" ||
                why.find("Can't open lib") != std::string::npos) {
                if (!target.dsn.empty()) {
                    throw StoreError("records database " + where +
                                     ": there is no ODBC data source named \"" + target.dsn +
                                     "\" (ODBC Data Sources, odbcad32.exe, sets one up)");
                }
                throw StoreError(
                    "records database " + where + ": the ODBC driver \"" + target.driver +
                    "\" is not installed: install psqlODBC (" +
                    (sizeof(void*) == 8 ? "64-bit" : "32-bit") +
                    ", like this program) from https://www.postgresql.org/ftp/odbc/releases/, "
                    "or name an installed driver with --odbc-driver NAME");
            }
            // A driver and a program of different widths: Windows' driver manager will not
            // load it, now or later.
            if (state == "IM014") {
                throw StoreError(
                    "records database " + where + ": " +
                    (target.dsn.empty() ? "the ODBC driver \"" + target.driver + "\""
                                        : "the ODBC data source \"" + target.dsn + "\"") +
                    " is for " + (sizeof(void*) == 8 ? "32" : "64") + "-bit programs and this "
                    "lumo-flash is " + (sizeof(void*) == 8 ? "64" : "32") +
                    "-bit: data sources for 32-bit programs are set up in \"ODBC Data Sources "
                    "(32-bit)\" (%windir%\\SysWOW64\\odbcad32.exe) with the 32-bit psqlODBC, "
                    "those for 64-bit programs in \"ODBC Data Sources (64-bit)\" "
                    "(%windir%\\System32\\odbcad32.exe) with the 64-bit one");
            }
            // The target's settings as the driver's libpq read them: a setting it does not
            // know (an older libpq), a value it refuses or a server certificate they do not
            // accept will not mend by waiting.
            if (state == "28000" || PgServerRefused(why) || PgSettingsRefused(why))
                throw StoreError("cannot open the records database " + where + ": " + why);
            throw StoreUnreachable("records database " + where + " cannot be reached: " + why);
        }
        connected = true;
        SQLWCHAR dbms[128] = {};
        SQLSMALLINT dbms_length = 0;
        Check(odbc->GetInfo(dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &dbms_length), SQL_HANDLE_DBC,
              dbc, "cannot tell which database it is");
        const std::string name = Utf8(reinterpret_cast<const wchar_t*>(dbms));
        if (name != "PostgreSQL") {
            throw StoreError("records database " + where + " is " +
                             (name.empty() ? std::string("not named by its driver") : name) +
                             ", not PostgreSQL: records are kept in PostgreSQL only");
        }
    }

    using Rows = std::vector<Row>;
    // Runs `sql` with `params` (text, or null), and reads `width` columns of each row (0: as
    // many as the result has) into `rows` when given.
    void Run(const std::string& sql, const Row& params, const OdbcLimits& limits,
             const std::string& doing, Rows* rows = nullptr, std::size_t width = 0) {
        EachRow keep;
        if (rows) keep = [rows](const Row& row) { rows->push_back(row); };
        Run(sql, params, limits, doing, keep, width);
    }

    // The same, handing each row to `each` as it is fetched, none kept.
    void Run(const std::string& sql, const Row& params, const OdbcLimits& limits,
             const std::string& doing, const EachRow& each, std::size_t width = 0) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(odbc->AllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
            Fail(SQL_HANDLE_DBC, dbc, doing);
        const std::unique_ptr<void, std::function<void(void*)>> free_stmt(
            stmt, [this](void* h) { odbc->FreeHandle(SQL_HANDLE_STMT, h); });
        Check(odbc->SetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                                reinterpret_cast<SQLPOINTER>(Seconds(limits.query)), 0),
              SQL_HANDLE_STMT, stmt, doing);
        std::vector<std::wstring> values(params.size());
        std::vector<SQLLEN> indicators(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i]) values[i] = Wide(*params[i]);
            indicators[i] = params[i] ? SQL_NTS : SQL_NULL_DATA;
            Check(odbc->BindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_WCHAR,
                                      SQL_WVARCHAR, std::max<SQLULEN>(1, values[i].size()),
                                      values[i].data(),
                                      static_cast<SQLLEN>((values[i].size() + 1) * sizeof(wchar_t)),
                                      &indicators[i]),
                  SQL_HANDLE_STMT, stmt, doing);
        }
        std::wstring text = Wide(sql);
        const SQLRETURN rc = odbc->ExecDirect(stmt, reinterpret_cast<SQLWCHAR*>(text.data()),
                                              static_cast<SQLINTEGER>(text.size()));
        // No data: a statement that touched no row (a write that would have gone back).
        if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, stmt, doing);
        if (!each) return;
        if (width == 0) {
            SQLSMALLINT columns = 0;
            Check(odbc->NumResultCols(stmt, &columns), SQL_HANDLE_STMT, stmt, doing);
            width = static_cast<std::size_t>(std::max<SQLSMALLINT>(0, columns));
        }
        Row row;
        for (;;) {
            const SQLRETURN fetched = odbc->Fetch(stmt);
            if (fetched == SQL_NO_DATA) break;
            Check(fetched, SQL_HANDLE_STMT, stmt, doing);
            row.clear();
            for (std::size_t c = 0; c < width; ++c) row.push_back(Column(stmt, c + 1, doing));
            each(row);
        }
    }

    // One column of the current row as text, read in pieces as long as it is.
    std::optional<std::string> Column(SQLHSTMT stmt, std::size_t column, const std::string& doing) {
        std::wstring text;
        for (;;) {
            wchar_t piece[256];
            SQLLEN indicator = 0;
            const SQLRETURN rc = odbc->GetData(stmt, static_cast<SQLUSMALLINT>(column),
                                               SQL_C_WCHAR, piece, sizeof piece, &indicator);
            if (rc == SQL_NO_DATA) break;
            Check(rc, SQL_HANDLE_STMT, stmt, doing);
            if (indicator == SQL_NULL_DATA) return std::nullopt;
            const std::size_t room = std::size(piece) - 1;
            const std::size_t got =
                indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) / sizeof(wchar_t) > room
                    ? room
                    : static_cast<std::size_t>(indicator) / sizeof(wchar_t);
            text.append(piece, got);
            if (rc == SQL_SUCCESS) break;  // with info: truncated, more to read
        }
        return Utf8(text);
    }

    long long Number(const std::string& sql, const OdbcLimits& limits, const std::string& doing) {
        Rows rows;
        Run(sql, {}, limits, doing, &rows, 1);
        if (rows.size() != 1 || !rows[0][0]) {
            throw StoreError("records database " + where + ": " + doing + ": no answer");
        }
        try {
            return std::stoll(*rows[0][0]);
        } catch (const std::exception&) {
            throw StoreError("records database " + where + ": " + doing + ": \"" + *rows[0][0] +
                             "\" is not a number");
        }
    }

    void SetAutocommit(bool on) {
        Check(odbc->SetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON
                                                                   : SQL_AUTOCOMMIT_OFF),
                                   0),
              SQL_HANDLE_DBC, dbc, "cannot set its transactions");
    }

    // A schema that is there and current is only read: a station's role may write rows and
    // have no right to make anything.
    void Prepare(const OdbcLimits& limits) {
        Run("SET TIME ZONE 'UTC'", {}, limits, "cannot set its time zone");
        const bool there = Number("SELECT CASE WHEN to_regclass('lumo_schema') IS NULL THEN 0 "
                                  "ELSE 1 END",
                                  limits, "cannot read its schema") != 0;
        long long version =
            there ? Number(kSchemaVersionSql, limits, "cannot read its schema version") : 0;
        if (version > kSchemaVersion) throw StoreError(NewerSchemaError(where, version));
        if (version == kSchemaVersion) return;
        SetAutocommit(false);
        try {
            // The same lock as the Linux store's: stations meeting an empty database take turns.
            Run("SELECT pg_advisory_xact_lock(7316021)", {}, limits, "cannot make its schema");
            Run(kSchemaTableSql, {}, limits,
                "has no records schema, and this role may not make it (its owner runs "
                "lumo-flash records --init --records URL)");
            version = Number(kSchemaVersionSql, limits, "cannot read its schema version");
            if (version > kSchemaVersion) throw StoreError(NewerSchemaError(where, version));
            for (long long v = version; v < kSchemaVersion; ++v) {
                Run(RecordMigrations(true)[static_cast<std::size_t>(v)], {}, limits,
                    "cannot make its schema");
            }
            for (const std::string& stamp : SchemaStampSql(kSchemaVersion))
                Run(stamp, {}, limits, "cannot make its schema");
            Check(odbc->EndTran(dbc, SQL_COMMIT), SQL_HANDLE_DBC, dbc, "cannot make its schema");
        } catch (...) {
            odbc->EndTran(dbc, SQL_ROLLBACK);
            throw;
        }
        SetAutocommit(true);
    }
};

OdbcStore::OdbcStore(std::shared_ptr<OdbcCalls> calls, const OdbcTarget& target,
                     OdbcLimits limits)
    : where_(target.where), limits_(std::move(limits)), session_(std::make_shared<Session>()) {
    session_->odbc = std::move(calls);
    session_->where = where_;
    const OdbcLimits bounds = limits_;
    // The connect and the schema's check share the login's bound and one statement's.
    Bounded(limits_.login + limits_.query, "to the login",
            [target, bounds](Session& session) {
                session.Connect(target, bounds);
                session.Prepare(bounds);
            });
}

OdbcStore::~OdbcStore() = default;

void OdbcStore::Bounded(std::chrono::milliseconds limit, const std::string& waiting_for,
                        std::function<void(Session&)> work) {
    if (!session_)
        throw StoreUnreachable("records database " + where_ + " cannot be reached: not connected");
    struct Call {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    // The thread holds the session: past the deadline it is theirs alone, freed when the
    // driver returns.
    std::thread worker([call, session = session_, work = std::move(work)]() mutable {
        std::exception_ptr error;
        try {
            work(*session);
        } catch (...) {
            error = std::current_exception();
        }
        // Let go before saying so: a connection the store drops is then freed at once.
        session.reset();
        const std::lock_guard lock(call->mutex);
        call->done = true;
        call->error = error;
        call->ended.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(call->mutex);
    bool abandoned = false;
    while (!call->done) {
        if (limits_.abandon && limits_.abandon()) {
            abandoned = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        call->ended.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                       deadline - now, std::chrono::milliseconds(50)));
    }
    if (call->done) {
        // Done: the thread only has its last lines to run. Waited for, so that no thread of
        // ours is left running when the program ends.
        lock.unlock();
        worker.join();
        if (call->error) {
            session_.reset();  // a connection that failed once is not trusted again
            std::rethrow_exception(call->error);
        }
        return;
    }
    // Past the deadline the call is the driver's: its thread ends when the driver returns.
    lock.unlock();
    worker.detach();
    session_.reset();
    throw StoreUnreachable("records database " + where_ + " cannot be reached: " +
                           (abandoned ? "given up on while waiting " + waiting_for
                                      : "no answer " + waiting_for + " in time"));
}

void OdbcStore::Put(const Record& record) {
    const OdbcLimits bounds = limits_;
    Bounded(limits_.query, "to a statement", [row = RecordRow(record), bounds](Session& s) {
        s.Run(UpsertSql(SqlDialect{true, true}), row, bounds, "cannot write a record");
    });
}

std::vector<Record> OdbcStore::Find(const RecordFilter& filter) {
    std::vector<std::string> params;
    const std::string sql = FindSql(SqlDialect{true, true}, filter, params);
    Row bound(params.begin(), params.end());
    auto rows = std::make_shared<Session::Rows>();
    const OdbcLimits bounds = limits_;
    Bounded(limits_.query, "to a search", [sql, bound, rows, bounds](Session& s) {
        s.Run(sql, bound, bounds, "cannot read records", rows.get(), RecordColumns().size());
    });
    std::vector<Record> records;
    for (const Row& row : *rows) records.push_back(RecordFromRow(row, where_));
    return records;
}

LineFigures OdbcStore::Figures(const RecordFilter& filter) {
    auto figures = std::make_shared<LineFigures>();
    const OdbcLimits bounds = limits_;
    // The read is one statement, with a setting and the commit about it: the whole bounded by a
    // few of the query's timeouts.
    Bounded(limits_.query * 3, "to the line's figures", [filter, figures, bounds](Session& s) {
        // One snapshot, while stations write on.
        s.SetAutocommit(false);
        try {
            s.Run("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}, bounds,
                  "cannot sum records");
            *figures = FiguresFromSql(
                SqlDialect{true, true}, filter,
                [&s, &bounds](const std::string& sql, const std::vector<std::string>& params,
                              const EachRow& each) {
                    s.Run(sql, Row(params.begin(), params.end()), bounds, "cannot sum records",
                          each);
                });
            s.Check(s.odbc->EndTran(s.dbc, SQL_COMMIT), SQL_HANDLE_DBC, s.dbc,
                    "cannot sum records");
        } catch (...) {
            s.odbc->EndTran(s.dbc, SQL_ROLLBACK);
            throw;
        }
        s.SetAutocommit(true);
    });
    return *figures;
}

}  // namespace lumo::records
