// A PostgreSQL target as lumo-flash names it: only the host, port, database and user, whatever
// else the target holds (a password in the URI's user part, in ?password=, after sslpassword=,
// or in a keyword/value connection string). That name is what every message shows, what the
// outbox stores and what it queues by, so it must never carry a secret, and every spelling of
// one database must give the same name. Portable: the Windows build, which has no libpq, needs
// it for its refusal too.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::records {

// The parts of a target that name its database. Hosts and ports pair up, one port per host.
struct PgTarget {
    std::vector<std::string> hosts;  // lowercase; "" is libpq's default (its local socket)
    std::vector<std::string> ports;  // digits, 5432 where none was given
    std::string dbname;              // the user's name where none was given, as libpq does
    std::string user;                // "" when not given (libpq then takes the login's)
    // What else chooses the server or the database: a numeric address that libpq connects to
    // whatever the host says, the server options (a search_path picks the schema the records
    // table is found in), and a service file's entry named for the rest.
    std::string hostaddr;
    std::string options;
    std::string service;
};

// A postgresql:// or postgres:// URI, or a keyword/value connection string ("host=db
// dbname=records ..."), as libpq reads them.
bool IsPostgresTarget(std::string_view target);

// The target's database, or none with `error` saying why it cannot be read (never quoting the
// target, which may hold a password).
std::optional<PgTarget> ParsePgTarget(std::string_view target, std::string& error);

// The target's password, for a connection that takes it in its own form (an ODBC connection
// string): held in memory for that, never shown nor stored.
std::optional<std::string> PgTargetPassword(std::string_view target);

// Every setting the target gives, by libpq's keyword (the URI's own parts under theirs: host,
// port, dbname, user, password), the password among them: for a connection that takes the
// settings in its own form (an ODBC connection string), and never shown nor stored. None when
// the target cannot be read.
std::optional<std::map<std::string, std::string>> PgTargetSettings(std::string_view target);

// "postgresql://user@host:5432/dbname", percent-encoded where needed: itself a target that
// reaches the same database.
std::string PgTargetName(const PgTarget& target);

// The name a target's queue of records is kept under: PgTargetName with the address and the
// server options after it when there are any ("...?hostaddr=10.0.0.5&options=-csearch_path%3Db").
// Two targets share a queue only when they reach one database: a target given whole (every
// setting resolved, as the Linux build has libpq do) gives the same name in every run. Never a
// secret, and itself a target of that database; the service is not part of it (resolved, it is
// the settings it holds).
std::string PgQueueName(const PgTarget& target);

// A target as it may be shown or stored: a PostgreSQL target by its PgTargetName (a malformed
// one as kMalformedTarget); anything else (a path, "none") as it is.
std::string ShownTarget(std::string_view target);
inline constexpr const char* kMalformedTarget = "<a malformed PostgreSQL target, not shown>";

// Whether a failed login, by the server's message, was the server turning us away (a wrong
// password, user or database): that target is wrong, and waiting will not mend it. A server
// that cannot take connections now (starting, stopping, recovering, full) or never answered is
// only away. The same for libpq's messages and the ODBC driver's.
bool PgServerRefused(std::string_view why);

// Whether a failed connection was libpq refusing its own settings: a connection string it will
// not take, or a TLS connection they forbid (a certificate that does not verify or names
// another host, a file of them missing, a server without TLS where TLS is required). Waiting
// will not mend it. The same for libpq under the ODBC driver.
bool PgSettingsRefused(std::string_view why);

}  // namespace lumo::records
