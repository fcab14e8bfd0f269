// The outbox by database, not by spelling, and the record files for their owner alone.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "records/pg_target.h"
#include "records/record_json.h"
#include "stores/sql/delivering_store.h"
#include "stores/sql/open_records.h"
#include "stores/sql/outbox.h"
#include "stores/sql/sqlite_store.h"
#include "tests/records/record_fixture.h"
#include "tests/records/sqlite_fixture.h"

namespace lumo::records {
namespace {

using testing::PgEnvironment;
using testing::Running;
using testing::Sample;
using testing::Sql;
using testing::TempFolder;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether any file in `folder` holds `text`.
bool AnyFileHolds(const std::string& folder, const std::string& text) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (Bytes(entry.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

unsigned Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// umask 0 for the test's span: a file made with the umask's mode would be world-readable.
class OpenUmask : public ::testing::Test {
  protected:
    void SetUp() override { old_ = umask(0); }
    void TearDown() override { umask(old_); }
    mode_t old_ = 0;
};

TEST(Outbox, RowsQueuedUnderAnOlderSpellingAreFoundByTheDatabase) {
    TempFolder dir;
    const std::string path = dir / "outbox.db";
    const Record b = Sample("B");
    {
        // As older builds keyed them: the URL with its password starred out, or not at all.
        Outbox old(path);
        old.Push("postgresql://line:***@db.example/records", Sample("A"));
        old.Push("postgres://line@DB.example:5432/records?sslmode=disable&password=s3cret",
                 Running(b));
        old.Push("postgresql://line@db.example/records?sslmode=disable&password=s3cret",
                 b);
        old.Push("postgresql://line@other.example/records", Sample("C"));
        old.Push("no target of ours", Sample("D"));
    }
    ASSERT_TRUE(AnyFileHolds(dir.path(), "s3cret"));  // what the older build left
    Outbox outbox(path);
    for (const char* spelling :
         {"postgresql://line@db.example/records", "host=db.example user=line dbname=records",
          "postgres://line:x@db.example:5432/records?application_name=y"}) {
        EXPECT_EQ(outbox.Queued(ShownTarget(spelling)), 2u) << spelling;
    }
    const auto entries = outbox.Oldest(ShownTarget("postgresql://line@db.example/records"), 10);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].record.unit, "A");
    EXPECT_EQ(entries[2].record.outcome, "updated");
    EXPECT_EQ(outbox.Queued(ShownTarget("postgresql://line@other.example:5432/records")), 1u);
    EXPECT_EQ(outbox.Queued("no target of ours"), 1u);
    EXPECT_FALSE(AnyFileHolds(dir.path(), "s3cret"));
}

// Files as the build before the one schema made them: a queue versioned by PRAGMA
// user_version and a records table written out by hand. Both open, keep what they hold and
// take more.
TEST(Outbox, FilesOfTheEarlierBuildOpenAndKeepTheirRows) {
    TempFolder dir;
    const std::string target = "postgresql://line@db.example:5432/records";
    const Record queued = Sample("A");
    Sql(dir / "outbox.db",
        "PRAGMA user_version=1;"
        "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL,"
        " id TEXT NOT NULL, record TEXT NOT NULL);"
        "CREATE INDEX outbox_target ON outbox (target, seq);"
        "INSERT INTO outbox (target, id, record) VALUES ('" + target + "', '" + queued.id +
            "', '" + RecordJson(queued, true) + "')");
    {
        Outbox outbox(dir / "outbox.db");
        outbox.Push(target, Sample("B"));
        const auto entries = outbox.Oldest(target, 10);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].record, queued);
    }
    Outbox again(dir / "outbox.db");  // stamped at the first open, only read at the next
    EXPECT_EQ(again.Queued(target), 2u);

    Sql(dir / "r.db",
        "CREATE TABLE lumo_schema (version INTEGER NOT NULL); INSERT INTO lumo_schema VALUES (1);"
        "CREATE TABLE records (id TEXT PRIMARY KEY NOT NULL, station TEXT NOT NULL,"
        " host TEXT NOT NULL, tool_version TEXT NOT NULL, unit TEXT NOT NULL, serial TEXT,"
        " port TEXT, product TEXT NOT NULL, image TEXT NOT NULL, image_bytes INTEGER NOT NULL,"
        " image_sha256 TEXT NOT NULL, stand_in INTEGER NOT NULL, started_at TEXT NOT NULL,"
        " ended_at TEXT, blocks_written INTEGER NOT NULL, blocks INTEGER NOT NULL,"
        " resumes INTEGER NOT NULL, outcome TEXT NOT NULL, reason TEXT, \"exit\" INTEGER,"
        " pid INTEGER NOT NULL, process_start TEXT NOT NULL)");
    SqliteStore store(dir / "r.db");
    store.Put(queued);
    RecordFilter all;
    all.limit = 0;
    EXPECT_EQ(store.Find(all), std::vector<Record>{queued});
}

TEST(Outbox, AQueueOfANewerBuildIsRefused) {
    TempFolder dir;
    { Outbox outbox(dir / "outbox.db"); }
    Sql(dir / "outbox.db", "UPDATE lumo_schema SET version = 5");
    try {
        Outbox outbox(dir / "outbox.db");
        FAIL() << "opened a newer queue";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("version 5, newer than this lumo-flash knows (1)"),
                  std::string::npos) << e.what();
    }
}

TEST(Outbox, EverySpellingQueuesInOneQueue) {
    TempFolder dir;
    const char* const spellings[] = {
        "postgresql://line:s3cret@127.0.0.1:9/records",
        "postgres://line@127.0.0.1:09/records?password=s3cret",
        "host=127.0.0.1 port=9 dbname=records user=line password=s3cret",
    };
    for (const char* url : spellings) {
        DeliveringStore store(url, nullptr, std::make_unique<Outbox>(dir / "outbox.db"), nullptr);
        store.StartedQueueing();  // out of reach: nothing is tried before the backoff
        store.Put(Sample(std::to_string(store.Queued())));
    }
    Outbox outbox(dir / "outbox.db");
    EXPECT_EQ(outbox.Queued(ShownTarget(spellings[0])), std::size(spellings));
    EXPECT_EQ(ShownTarget(spellings[0]), "postgresql://line@127.0.0.1:9/records");
    EXPECT_FALSE(AnyFileHolds(dir.path(), "s3cret"));
}

// A service file with two lines' databases on one server, and a third line on another.
std::string ServiceFile(const TempFolder& dir) {
    const std::string path = dir / "pg_service.conf";
    std::ofstream(path) << "# the line's databases\n"
                           "[lineA]\nhost=127.0.0.1\nport=9\ndbname=line_a\nuser=line\n"
                           "password=s3cret\n\n"
                           "[lineB]\nhost=127.0.0.1\nport=9\ndbname=line_b\nuser=line\n"
                           "[lineC]\nhost=127.0.0.2\nport=9\ndbname=line_a\nuser=line\n";
    return path;
}

std::string KeyOf(const std::string& target, const std::map<std::string, std::string>& env) {
    PgEnvironment set(env);
    std::string error;
    const auto key = OutboxKey(target, error);
    EXPECT_TRUE(key) << target << ": " << error;
    return key.value_or("");
}

// Two targets share a queue exactly when they reach one database, whatever reaches it: the
// target, a service's entry, libpq's variables and its defaults.
TEST(OutboxKey, OneQueuePerDatabaseAndNeverTwoDatabasesInOne) {
    TempFolder dir;
    const std::string services = ServiceFile(dir);
    using Env = std::map<std::string, std::string>;
    const Env file = {{"PGSERVICEFILE", services}};
    const struct {
        const char* a;
        Env env_a;
        const char* b;
        Env env_b;
        bool same;
    } cases[] = {
        // Different databases that the shown name alone would not tell apart.
        {"service=lineA", file, "service=lineB", file, false},
        {"service=lineA", file, "service=lineC", file, false},
        {"postgresql://line@db/records?hostaddr=10.0.0.1", {},
         "postgresql://line@db/records?hostaddr=10.0.0.2", {}, false},
        {"host=db dbname=records user=line options='-csearch_path=line_a'", {},
         "host=db dbname=records user=line options='-csearch_path=line_b'", {}, false},
        {"postgresql:///records?user=line", {{"PGHOST", "db-a"}}, "postgresql:///records?user=line",
         {{"PGHOST", "db-b"}}, false},
        {"postgresql://line@db", {{"PGDATABASE", "line_a"}}, "postgresql://line@db",
         {{"PGDATABASE", "line_b"}}, false},
        {"postgresql://db/records", {{"PGUSER", "line"}}, "postgresql://db/records",
         {{"PGUSER", "viewer"}}, false},
        {"postgresql://line@db/records", {{"PGOPTIONS", "-csearch_path=a"}},
         "postgresql://line@db/records", {}, false},
        {"postgresql://line@db/records", {{"PGHOSTADDR", "10.0.0.1"}},
         "postgresql://line@db/records", {}, false},
        // One database, spelt apart.
        {"service=lineA", file, "postgresql://line:x@127.0.0.1:9/line_a", {}, true},
        {"service=lineA", {{"PGSERVICEFILE", services}, {"PGSERVICE", "lineB"}}, "service=lineA",
         file, true},
        {"dbname=records", {{"PGSERVICEFILE", services}, {"PGSERVICE", "lineA"}},
         "postgresql://line@127.0.0.1:9/records", {}, true},
        {"postgresql://line:s3cret@DB/records?sslmode=require&application_name=x", {},
         "host=db port=5432 user=line dbname=records password=other", {}, true},
        {"postgresql://db/records", {{"PGUSER", "line"}}, "postgresql://line@db/records", {}, true},
        {"postgresql://line@db/records", {{"PGPORT", "5433"}}, "postgresql://line@db:5433/records",
         {}, true},
        {"postgresql:///records?user=line", {{"PGHOST", "db"}}, "postgresql://line@db/records", {},
         true},
        {"postgresql://line@db", {}, "postgresql://line@db/line", {}, true},
        {"postgresql://line@db/records?options=-csearch_path%3Da", {},
         "postgresql://line@db/records", {{"PGOPTIONS", "-csearch_path=a"}}, true},
    };
    for (const auto& c : cases) {
        const std::string a = KeyOf(c.a, c.env_a), b = KeyOf(c.b, c.env_b);
        EXPECT_EQ(a == b, c.same) << c.a << " / " << c.b << ": " << a << " / " << b;
        for (const std::string& key : {a, b}) {
            EXPECT_EQ(key.find("s3cret"), std::string::npos) << key;
            EXPECT_EQ(key.find("other"), std::string::npos) << key;
            // The key is a target of its own database, read the same in a later run.
            EXPECT_EQ(KeyOf(key, {}), key) << c.a << " / " << c.b;
        }
    }
}

TEST(OutboxKey, ATargetWhoseDatabaseCannotBeToldHasNone) {
    TempFolder dir;
    PgEnvironment env({{"PGSERVICEFILE", ServiceFile(dir)}});
    for (const char* target : {"service=lineD password=s3cret", "postgresql://line:s3cret@db/r?service=x",
                               "host=a,b hostaddr=10.0.0.1 password=s3cret", "host=db s3cret"}) {
        std::string error;
        EXPECT_FALSE(OutboxKey(target, error)) << target;
        EXPECT_FALSE(error.empty()) << target;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

// What an earlier build queued under a target's shown name (host, port, database and user) is
// taken into the target's queue where that name tells the database, and is left, and said, where
// it does not.
TEST(OutboxKey, RowsOfTheEarlierKeyAreTakenOnlyWhereTheNameTellsTheDatabase) {
    TempFolder dir;
    PgEnvironment env({{"PGSERVICEFILE", ServiceFile(dir)}, {"PGUSER", "line"}});
    {
        Outbox old(dir / "outbox.db");
        old.Push("postgresql://127.0.0.1:9/records", Sample("plain"));  // no user: libpq's
        old.Push("postgresql://:5432/", Sample("shared"));               // service=lineA and B
    }
    const auto open = [&](const std::string& url) {
        auto store = std::make_unique<DeliveringStore>(url, nullptr,
                                                       std::make_unique<Outbox>(dir / "outbox.db"),
                                                       nullptr);
        store->StartedQueueing();
        return store;
    };
    {
        auto plain = open("postgresql://127.0.0.1:9/records");
        EXPECT_EQ(plain->QueueKey(), "postgresql://line@127.0.0.1:9/records");
        EXPECT_EQ(plain->Queued(), 1u);
        EXPECT_EQ(plain->LeftUnderShownName(), 0u);
    }
    for (const char* line : {"service=lineA", "service=lineB"}) {
        auto store = open(line);
        EXPECT_EQ(store->Where(), "postgresql://:5432/") << line;
        EXPECT_EQ(store->Queued(), 0u) << line;
        EXPECT_EQ(store->LeftUnderShownName(), 1u) << line;
    }
    // A run says what stays there, and how to deliver it.
    OpenSettings settings;
    settings.notice = nullptr;
    settings.data_folder = dir.path();
    settings.pacing = {std::chrono::seconds(10), std::chrono::seconds(10)};
    const OpenedRecords run = OpenRecords(std::string("service=lineA"), settings);
    ASSERT_TRUE(run.store) << run.error;
    EXPECT_NE(run.warning.find("1 record an earlier lumo-flash queued for postgresql://:5432/ "
                               "stays queued"),
              std::string::npos)
        << run.warning;
    EXPECT_NE(run.warning.find("--sync --records 'postgresql://:5432/'"), std::string::npos)
        << run.warning;
    // Named as the target by hand, the earlier queue is the user's to deliver.
    EXPECT_EQ(open("postgresql://:5432/")->Queued(), 1u);
}

TEST_F(OpenUmask, RecordFilesAreMadeForTheirOwnerOnly) {
    TempFolder dir;
    { SqliteStore store(dir / "records.db"); store.Put(Sample()); }
    { Outbox outbox(dir / "outbox.db"); outbox.Push("t", Sample()); }
    EXPECT_EQ(Mode(dir / "records.db"), 0600u);
    EXPECT_EQ(Mode(dir / "outbox.db"), 0600u);
    {
        SqliteStore store(dir / "records.db");
        Outbox outbox(dir / "outbox.db");
        outbox.Push("t", Sample());
        for (const char* file : {"records.db-wal", "outbox.db-wal", "outbox.db-shm"}) {
            if (std::filesystem::exists(dir / file)) {
                EXPECT_EQ(Mode(dir / file), 0600u) << file;
            }
        }
    }
}

TEST_F(OpenUmask, AnOutboxAnOlderBuildLeftReadableIsTightened) {
    TempFolder dir;
    { Outbox outbox(dir / "outbox.db"); outbox.Push("t", Sample()); }
    chmod((dir / "outbox.db").c_str(), 0644);
    // A file of the user's own choosing keeps its mode.
    { SqliteStore store(dir / "shared.db"); }
    chmod((dir / "shared.db").c_str(), 0664);
    Outbox outbox(dir / "outbox.db");
    SqliteStore store(dir / "shared.db");
    EXPECT_EQ(Mode(dir / "outbox.db"), 0600u);
    EXPECT_EQ(Mode(dir / "shared.db"), 0664u);
}

}  // namespace
}  // namespace lumo::records
