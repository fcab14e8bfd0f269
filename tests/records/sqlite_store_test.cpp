// The SQLite store and opening targets on Linux: round trip, one row per attempt, the schema's
// version, and each way a target can be wrong.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "stores/sql/open_records.h"
#include "records/record_row.h"
#include "records/schema.h"
#include "stores/sql/sqlite_store.h"
#include "tests/records/record_fixture.h"
#include "tests/records/sqlite_fixture.h"

namespace lumo::records {
namespace {

using testing::Running;
using testing::Sample;
using testing::Sql;
using testing::TempFolder;

RecordFilter All() {
    RecordFilter f;
    f.limit = 0;
    return f;
}

// Puts an ended attempt and a running one with its optional fields unset, then reads both back
// through a new store on the same file; each must compare equal field by field.
TEST(SqliteStore, RoundTripOfEveryField) {
    TempFolder dir;
    Record ended = Sample();
    // An apostrophe, a comma and double quotes in one value, so a text that would break hand-made
    // SQL quoting must come back unchanged.
    ended.image = "/images/it's, \"new\".bin";
    Record no_serial = Running(Sample("B"));
    // Unset optionals must come back unset, not as empty strings.
    no_serial.serial.reset();
    no_serial.port.reset();
    no_serial.stand_in = false;
    {
        // The inner scope destroys this store before the file is opened again.
        SqliteStore store(dir / "r.db");
        store.Put(ended);
        store.Put(no_serial);
    }
    SqliteStore again(dir / "r.db");  // reopened: the schema is there already
    const auto found = again.Find(All());
    ASSERT_EQ(found.size(), 2u);
    // Find's row order is not relied on: each row is paired with its expected record by id.
    EXPECT_EQ(found[0].id == ended.id ? found[0] : found[1], ended);
    EXPECT_EQ(found[0].id == ended.id ? found[1] : found[0], no_serial);
}

TEST(SqliteStore, AnAttemptsRowOnlyMovesForward) {
    TempFolder dir;
    SqliteStore store(dir / "r.db");
    // Sample draws a new id each call, so these are two attempts on unit A with their own rows.
    const Record first = Sample("A"), second = Sample("A", "failed");  // the same unit again
    // Running, then ended, is the forward path; the two later Puts for the same id try to move it
    // back and must leave the ended row as it is.
    store.Put(Running(first));
    store.Put(first);
    store.Put(Running(first));                       // a late start: ignored
    store.Put(Interrupted(Running(first), "2026"));  // settled by mistake: ignored
    store.Put(Running(second));
    store.Put(second);
    const auto found = store.Find(All());
    ASSERT_EQ(found.size(), 2u);  // never overwritten by another attempt
    // Each row holds the ended form of its own attempt, not the other's and not an earlier state.
    for (const Record& r : found) EXPECT_EQ(r, r.id == first.id ? first : second);
    // An interrupted row still takes the real end when it arrives late (from an outbox).
    const Record late = Sample("C");
    store.Put(Running(late));
    // Interrupted first, then the real end: the end replaces the interrupted row.
    store.Put(Interrupted(Running(late), "2026-12-11T09:00:00.000Z"));
    store.Put(late);
    RecordFilter c = All();
    c.unit = "C";
    // at(0) throws if no row has unit C, so a missing row fails the test rather than reading past
    // the end.
    EXPECT_EQ(store.Find(c).at(0), late);
}

// Every store runs the scripts from its version up to kSchemaVersion: one per step, in both
// engines, or a store would stamp a version whose tables it never made.
TEST(Schema, HasOneScriptPerVersionInBothEngines) {
    // The flag picks one engine's script list; each must hold exactly kSchemaVersion scripts.
    EXPECT_EQ(RecordMigrations(false).size(), static_cast<std::size_t>(kSchemaVersion));
    EXPECT_EQ(RecordMigrations(true).size(), static_cast<std::size_t>(kSchemaVersion));
}

// Reads the closed store's file with plain SQLite: the one row of lumo_schema holds
// kSchemaVersion, and the journal mode stored in the file is WAL.
TEST(SqliteStore, UsesWalAndKeepsItsSchemaVersion) {
    TempFolder dir;
    { SqliteStore store(dir / "r.db"); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "r.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT version FROM lumo_schema", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), kSchemaVersion);
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// Opening a store whose schema is current takes no write lock: a reader is not held up by
// another process's write, and a file that may only be read is read.
TEST(SqliteStore, OpeningACurrentStoreOnlyReads) {
    TempFolder dir;
    const Record a = Sample("A");
    { SqliteStore(dir / "r.db").Put(a); }
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "r.db").c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock and keeps it until the COMMIT below, so the store
    // opened meanwhile must manage with reads alone.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        SqliteStore store(dir / "r.db");  // would wait out the busy timeout, then fail
        EXPECT_EQ(store.Find({}).size(), 1u);
    }
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(writer);

    // A read-only store reads the row written above, refuses Put with StoreError, and does not
    // create a file that is missing.
    SqliteStore read_only(dir / "r.db", SqliteAccess::kReadOnly);
    const auto found = read_only.Find({});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], a);
    EXPECT_THROW(read_only.Put(Sample("B")), StoreError);
    EXPECT_THROW(SqliteStore(dir / "missing.db", SqliteAccess::kReadOnly), StoreError);
    // The failed read-only open left no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

// Two lumo-flash processes on one file, from its first open (both making the schema) through
// many writes: each keeps all its records.
TEST(SqliteStore, TwoProcessesOnOneFileKeepEveryRecord) {
    TempFolder dir;
    const std::string path = dir / "shared.db";
    constexpr int kEach = 100;
    std::vector<pid_t> children;
    // Each child opens the store itself, so both may make the schema at the same moment, then
    // writes 100 attempts, each running and then ended.
    for (const char* who : {"P", "Q"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                SqliteStore store(path);
                for (int i = 0; i < kEach; ++i) {
                    // Units P0 to P99 and Q0 to Q99: no two attempts share a unit or an id.
                    const Record r = Sample(who + std::to_string(i));
                    store.Put(Running(r));
                    store.Put(r);
                }
            } catch (const std::exception&) {
                status = 1;
            }
            // _exit ends the child without running the exit handlers and buffered output it
            // inherited from the test process; status 1 means a store call threw.
            _exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // 200 rows, all ended as updated: no Put was lost and no row stayed running.
    const auto found = SqliteStore(path).Find(All());
    EXPECT_EQ(found.size(), 2u * kEach);
    for (const Record& r : found) EXPECT_EQ(r.outcome, "updated") << r.unit;
}

TEST(SqliteStore, ANewerSchemaIsRefusedWithOneLine) {
    TempFolder dir;
    { SqliteStore store(dir / "r.db"); }
    // Written behind the store's back, as a newer build would leave the file.
    Sql(dir / "r.db", "UPDATE lumo_schema SET version = 7");
    try {
        SqliteStore store(dir / "r.db");
        // Reached only if opening did not throw.
        FAIL() << "opened a newer schema";
    } catch (const StoreError& e) {
        const std::string what = e.what();
        // The error line names the file's version and the one this build knows, and is a single
        // line.
        EXPECT_NE(what.find("schema is version 7, newer than this lumo-flash knows (1)"),
                  std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos);
    }
}

TEST(OpenRecords, EachBadExplicitTargetIsAnErrorLine) {
    TempFolder dir;
    // A plain text file, so SQLite finds a file that is not a database.
    std::ofstream(dir / "notes.txt") << "not a database, just some text that is long enough\n";
    std::filesystem::create_directory(dir / "locked");
    // Read and search only: nothing can be created inside this folder.
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_exec);
    struct Case {
        std::string target, says;
        bool as_root_too;
    } cases[] = {
        {dir / "missing/r.db", "unable to open database file", true},
        {dir / "notes.txt", "file is not a database", true},
        {dir / "locked/r.db", "unable to open database file", false},
        {dir / "missing/r.jsonl", "cannot open the records journal", true},
        {"postgresql://lumo@[::1/db", "is malformed", true},
        {"postgres://h/db?nosuchoption=1", "is malformed", true},
    };
    for (const Case& c : cases) {
        // Root passes permission checks, so the locked folder would not fail for it.
        if (!c.as_root_too && geteuid() == 0) continue;  // root writes anywhere
        const OpenedRecords opened = OpenRecords(c.target, {OpenFor::kRun, nullptr, dir.path()});
        // Each bad target gives no store and one error line that begins with "lumo-flash: ".
        EXPECT_FALSE(opened.store) << c.target;
        EXPECT_NE(opened.error.find(c.says), std::string::npos) << c.target << ": " << opened.error;
        EXPECT_EQ(opened.error.rfind("lumo-flash: ", 0), 0u) << opened.error;
        EXPECT_EQ(opened.error.find('\n'), std::string::npos) << opened.error;
    }
    // The failed opens did not create the missing parent folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(OpenRecords, DefaultStoreIsMadeInTheDataFolderAndItFailingOnlyWarns) {
    TempFolder dir;
    // No target given: the folders a/b are made and records.db is opened in them.
    const OpenedRecords made = OpenRecords(std::nullopt, {OpenFor::kRun, nullptr, dir / "a/b"});
    ASSERT_TRUE(made.store) << made.warning;
    EXPECT_EQ(made.store->Where(), dir / "a/b/records.db");
    std::ofstream(dir / "file") << "x";
    // A data folder below a plain file cannot be made; this default store failing leaves error
    // empty and only warns.
    const OpenedRecords failed = OpenRecords(std::nullopt, {OpenFor::kRun, nullptr, dir / "file/x"});
    EXPECT_FALSE(failed.store);
    EXPECT_TRUE(failed.error.empty());
    EXPECT_NE(failed.warning.find("records are not kept"), std::string::npos) << failed.warning;
    // The target "none" opens no store.
    EXPECT_FALSE(OpenRecords(std::string("none")).store);
}

TEST(OpenRecords, OpeningSettlesRunningRowsOfGoneWriters) {
    TempFolder dir;
    Record dead = Running(Sample("dead"));
    // Pid 0 matches no running process, so this row's writer counts as gone.
    dead.pid = 0;  // no process has it
    Record alive = Running(Sample("alive"));
    const ProcessMark me = ThisProcess();
    alive.pid = me.pid;
    // Both the pid and the process start are set, so the row matches this very process.
    alive.process_start = me.start;
    {
        SqliteStore store(dir / "r.db");
        store.Put(dead);
        store.Put(alive);
    }
    const OpenedRecords opened = OpenRecords(dir / "r.db");
    ASSERT_TRUE(opened.store) << opened.error;
    for (const Record& r : opened.store->Find(All())) {
        // Opening settled only the gone writer's row as interrupted; the live one stays running.
        EXPECT_EQ(r.outcome, r.unit == "dead" ? "interrupted" : "running") << r.unit;
    }
}

}  // namespace
}  // namespace lumo::records
