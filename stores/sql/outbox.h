// Records waiting for a database server that cannot be reached: a local SQLite queue of each
// record's states, per target, kept until delivered. Delivery is by ID and the database moves
// a row only forward, so a state delivered twice (two processes, or a crash between delivery
// and removal) still leaves one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

struct sqlite3;

namespace lumo::records {

// The key a PostgreSQL target's records are queued under: the target as libpq reads it whole,
// with a service file's entry, the PG* variables and its defaults (the login's name for the
// user, the user's for the database) put in, as PgQueueName names it. Two targets share a queue
// only when they reach one database: service=lineA and service=lineB, two hostaddr or two
// search_path options, postgresql:///records under two PGHOST each have their own. Never the
// password. None, with `error` saying why (never quoting the target), when libpq cannot read
// the target whole (a malformed one, a service that is not defined): then the database cannot
// be told, and the target is refused.
std::optional<std::string> OutboxKey(const std::string& url, std::string& error);

class Outbox {
  public:
    // Opens (creating, for its owner only) the queue file. Rows queued under a target's own
    // spelling, with its password, by an older lumo-flash are moved to its queue name with the
    // password left out (PgQueueName of the target as written). Throws StoreError.
    explicit Outbox(std::string path);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    const std::string& path() const { return path_; }

    struct Entry {
        std::int64_t seq = 0;
        Record record;
    };

    // `target` names the database: OutboxKey of its URL, never the URL itself. All throw
    // StoreError.
    void Push(const std::string& target, const Record& record);
    std::vector<Entry> Oldest(const std::string& target, std::size_t count);
    void Remove(std::int64_t seq);
    std::size_t Queued(const std::string& target);  // records (IDs), not states
    // Moves what is queued under `from` to `to`; how many records (IDs) moved.
    std::size_t Move(const std::string& from, const std::string& to);

  private:
    void Rekey();

    std::string path_;
    sqlite3* db_ = nullptr;
};

}  // namespace lumo::records
