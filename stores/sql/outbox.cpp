/*
 * Keeps records waiting for a PostgreSQL server in a local SQLite table, one row per record state,
 * labelled with the key of the database it is bound for. OutboxKey makes that key by having libpq
 * read the target whole but stop before any connection, then keeping only the host, hostaddr,
 * port, dbname, user and options it settled on and handing them to PgQueueName. Opening an Outbox
 * restricts the file to its owner, opens it in WAL mode behind SQLite's full mutex, applies the
 * schema, and relabels rows still queued under an older spelling. Push appends a state, Oldest
 * reads the queue in seq order, and Remove drops each state once it is delivered; Queued and Move
 * work on all rows under one label.
 */
#include "stores/sql/outbox.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "records/owner_only.h"
#include "records/pg_target.h"
#include "records/schema.h"
#include "stores/sql/pg_store.h"
#include "stores/sql/sqlite_schema.h"
#include "stores/sql/sqlite_statement.h"
#include "records/record_json.h"
#include "records/record_store.h"

namespace lumo::records {

namespace {

// A value for a keyword/value connection string, quoted.
std::string Quoted(const char* value) {
    // Backslashes and single quotes get a backslash in front, so O'Neil becomes 'O\'Neil' and the
    // string ParsePgTarget reads keeps the value whole.
    std::string out = "'";
    for (const char* c = value; *c; ++c) {
        if (*c == '\\' || *c == '\'') out += '\\';
        out += *c;
    }
    return out + "'";
}

// libpq's first line, without what it put between quotes (a value of the target's own).
std::string Unquoted(const char* message) {
    // Only the first line is kept, and each double-quoted span is shown as "..." instead: service
    // "lineA" not found becomes service "..." not found. An empty or null message gives "unknown
    // error".
    std::string line = message ? message : "";
    line.resize(std::min(line.find('\n'), line.size()));
    std::string out;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            out += quoted ? "\"" : "\"...";
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    return out.empty() ? "unknown error" : out;
}

// A keyword of libpq's that it checks before it reaches for the server, given a value it
// refuses: the connection is read whole (service, variables, defaults) and goes no further.
constexpr const char* kStopKeyword = "channel_binding";
constexpr const char* kStopValue = "lumo-no-connect";

}  // namespace

std::optional<std::string> OutboxKey(const std::string& url, std::string& error) {
    if (!WellFormedPostgresUrl(url, error)) return std::nullopt;
    // With expand_dbname set to 1, the URL in dbname is expanded into its parameters, and the
    // later channel_binding entry overrides any value the URL gives for it.
    const char* keys[] = {"dbname", kStopKeyword, nullptr};
    const char* values[] = {url.c_str(), kStopValue, nullptr};
    const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStartParams(keys, values, 1),
                                                           &PQfinish);
    if (!conn) {
        error = "out of memory";
        return std::nullopt;
    }
    // Stopped at our own keyword, as asked; anything else is libpq refusing the target (a
    // service that is not defined, hosts and addresses that do not pair up).
    const std::string why = PQerrorMessage(conn.get());
    // Success here is a failed connection whose message names our keyword. A connection that got
    // further, or any other error, means the target was not read as intended.
    if (PQstatus(conn.get()) != CONNECTION_BAD || why.find(kStopKeyword) == std::string::npos) {
        error = Unquoted(why.c_str());
        return std::nullopt;
    }
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfo(conn.get()), &PQconninfoFree);
    if (!options) {
        error = "out of memory";
        return std::nullopt;
    }
    std::string whole;
    // The option array ends at a null keyword. Empty values are skipped, and the password is never
    // among the keywords kept, so it never reaches the key.
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        const std::string key = o->keyword;
        if (!o->val || !*o->val) continue;
        if (key == "host" || key == "hostaddr" || key == "port" || key == "dbname" ||
            key == "user" || key == "options") {
            whole += key + "=" + Quoted(o->val) + " ";
        }
    }
    // The kept options are parsed back as a keyword/value string, so PgQueueName sees the target
    // exactly as libpq resolved it.
    const auto db = ParsePgTarget(whole, error);
    if (!db) return std::nullopt;
    return PgQueueName(*db);
}

Outbox::Outbox(std::string path) : path_(std::move(path)) {
    // The constructor throws, so the destructor never runs: the handle has to be closed here.
    const auto fail = [&](const std::string& why) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open the records outbox " + path_ + ": " + why);
    };
    // Made (or, when an older lumo-flash made it, tightened) before SQLite opens it: SQLite
    // gives its -wal and -shm files the database file's mode.
    MakeOwnerOnly(path_, true);
    // A missing companion file is skipped, and the error_code overload keeps a filesystem error
    // from throwing.
    for (const char* companion : {"-wal", "-shm"}) {
        std::error_code ec;
        if (std::filesystem::exists(path_ + companion, ec)) MakeOwnerOnly(path_ + companion, true);
    }
    // The full mutex serialises calls from the writer and delivery threads on this one connection.
    if (sqlite3_open_v2(path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        fail(db_ ? sqlite3_errmsg(db_) : "out of memory");
    }
    // Another process holding the lock is waited on for up to 10 seconds before a statement fails
    // as busy.
    sqlite3_busy_timeout(db_, 10000);
    if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(sqlite3_errmsg(db_));
    try {
        MakeSqliteSchema(db_, OutboxMigrations(), "records outbox " + path_, false);
        Rekey();
    } catch (const StoreError&) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

void Outbox::Rekey() {
    std::vector<std::string> spellings;
    {
        SqliteStatement read(db_, "SELECT DISTINCT target FROM outbox");
        if (!read.ok())
            throw StoreError("cannot read the records outbox " + path_ + ": " + sqlite3_errmsg(db_));
        while (read.Step() == SQLITE_ROW) spellings.push_back(read.Text(0).value_or(""));
    }
    bool moved = false;
    for (const std::string& spelling : spellings) {
        // A key that is not a database's name stays: there is nothing to deliver it to.
        if (!IsPostgresTarget(spelling)) continue;
        std::string error;
        const auto db = ParsePgTarget(spelling, error);
        if (!db) continue;
        const std::string key = PgQueueName(*db);
        // A spelling that is already its own queue name is left alone, so running Rekey on every
        // open changes nothing a second time.
        if (key == spelling) continue;
        if (!moved) {
            // An older key may hold a password: its bytes are overwritten, not only unlinked.
            sqlite3_exec(db_, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
            moved = true;
        }
        SqliteStatement rekey(db_, "UPDATE outbox SET target = ?1 WHERE target = ?2");
        if (!rekey.ok() || !rekey.Bind(1, key) || !rekey.Bind(2, spelling) ||
            rekey.Step() != SQLITE_DONE) {
            throw StoreError("cannot update the records outbox " + path_ + ": " +
                             sqlite3_errmsg(db_));
        }
    }
    if (moved) {
        // The checkpoint copies the overwritten pages out of the WAL and truncates it, so the old
        // spelling does not survive there either.
        sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA secure_delete=OFF", nullptr,
                     nullptr, nullptr);
    }
}

Outbox::~Outbox() { sqlite3_close(db_); }

void Outbox::Push(const std::string& target, const Record& record) {
    SqliteStatement push(db_, "INSERT INTO outbox (target, id, record) VALUES (?1, ?2, ?3)");
    if (!push.ok() || !push.Bind(1, target) || !push.Bind(2, record.id) ||
        !push.Bind(3, RecordJson(record, true)) || push.Step() != SQLITE_DONE) {
        throw StoreError("cannot queue a record in " + path_ + ": " + sqlite3_errmsg(db_));
    }
}

std::vector<Outbox::Entry> Outbox::Oldest(const std::string& target, std::size_t count) {
    // With a count of 200 this ends in LIMIT 200, and ORDER BY seq returns states in the order
    // they were pushed.
    SqliteStatement read(db_,
                         "SELECT seq, record FROM outbox WHERE target = ?1 ORDER BY seq LIMIT " +
                             std::to_string(count));
    if (!read.ok() || !read.Bind(1, target))
        throw StoreError("cannot read the records outbox " + path_ + ": " + sqlite3_errmsg(db_));
    std::vector<Entry> entries;
    int step;
    while ((step = read.Step()) == SQLITE_ROW) {
        std::string error;
        auto record = RecordFromJson(read.Text(1).value_or(""), error);
        const std::int64_t seq = sqlite3_column_int64(read.get(), 0);
        if (!record) {
            // Cannot be delivered, ever: dropped rather than blocking the queue behind it.
            Remove(seq);
            continue;
        }
        entries.push_back({seq, std::move(*record)});
    }
    // The loop stops on any result other than a row, and only SQLITE_DONE means every row was
    // read.
    if (step != SQLITE_DONE)
        throw StoreError("cannot read the records outbox " + path_ + ": " + sqlite3_errmsg(db_));
    return entries;
}

void Outbox::Remove(std::int64_t seq) {
    SqliteStatement remove(db_, "DELETE FROM outbox WHERE seq = ?1");
    if (!remove.ok() || !remove.Bind(1, std::to_string(seq)) || remove.Step() != SQLITE_DONE)
        throw StoreError("cannot update the records outbox " + path_ + ": " + sqlite3_errmsg(db_));
}

std::size_t Outbox::Move(const std::string& from, const std::string& to) {
    // Counting first avoids an UPDATE when nothing is queued. The count is in IDs, while the
    // UPDATE moves every state row.
    const std::size_t moving = Queued(from);
    if (!moving) return 0;
    SqliteStatement move(db_, "UPDATE outbox SET target = ?1 WHERE target = ?2");
    if (!move.ok() || !move.Bind(1, to) || !move.Bind(2, from) || move.Step() != SQLITE_DONE)
        throw StoreError("cannot update the records outbox " + path_ + ": " + sqlite3_errmsg(db_));
    return moving;
}

std::size_t Outbox::Queued(const std::string& target) {
    // DISTINCT id makes three queued states of one record count as 1.
    SqliteStatement count(db_, "SELECT count(DISTINCT id) FROM outbox WHERE target = ?1");
    if (!count.ok() || !count.Bind(1, target) || count.Step() != SQLITE_ROW)
        throw StoreError("cannot read the records outbox " + path_ + ": " + sqlite3_errmsg(db_));
    return static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0));
}

}  // namespace lumo::records
