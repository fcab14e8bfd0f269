// The journal, the async sink in front of a store, and settling rows of writers that are gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "records/journal_store.h"
#include "records/record_json.h"
#include "records/record_sink.h"
#include "records/records_target.h"
#include "records/report/line_figures.h"
#include "records/utc_time.h"
#include "tests/records/record_fixture.h"

namespace lumo::records {
namespace {

using namespace std::chrono_literals;
using testing::Running;
using testing::Sample;
using testing::TempFolder;

// A store held in memory whose writes can be made slow or failing.
class SlowStore : public RecordStore {
  public:
    std::string Where() const override { return "slow store"; }
    // Sleeps before anything else, so even a write that is about to fail costs the full delay.
    // While failures is above zero, each call uses up one and throws StoreError without keeping
    // the record. Only a write that gets past both steps is appended, under the mutex.
    void Put(const Record& r) override {
        std::this_thread::sleep_for(delay);
        if (failures > 0) {
            --failures;
            throw StoreError("slow store: disk full");
        }
        // The sink's writer thread appends here while the test thread reads through Find, so both
        // sides take the same mutex.
        const std::lock_guard lock(mutex);
        written.push_back(r);
    }
    // Ignores the filter and returns a copy of every kept record in the order written, which is
    // why these tests can pass an empty filter and check order by index.
    std::vector<Record> Find(const RecordFilter&) override {
        const std::lock_guard lock(mutex);
        return written;
    }
    // Plain, not atomic, so tests set it before the store is handed to a sink.
    std::chrono::milliseconds delay{0};
    // Atomic because a test changes it from its own thread while the sink's writer thread is
    // decrementing it.
    std::atomic<int> failures{0};
    std::mutex mutex;
    std::vector<Record> written;
};

// Five Puts leave five lines in the file, yet Find yields one record per attempt. Running(a),
// written after a's end, does not replace that end.
TEST(Journal, KeepsEveryStateAndReadsEachAttemptOnceAtItsEnd) {
    TempFolder dir;
    const Record a = Sample("A"), b = Sample("B", "failed", "2026-12-11T08:00:00.000Z");
    {
        JournalStore journal(dir / "records.jsonl");
        journal.Put(Running(a));
        journal.Put(Running(b));
        journal.Put(a);
        journal.Put(b);
        journal.Put(Running(a));  // a late duplicate never undoes the end
    }
    std::ifstream in(dir / "records.jsonl");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, 5u);  // append-only
    JournalStore journal(dir / "records.jsonl");
    RecordFilter all;
    // A limit of 0 is how these tests ask Find for every record.
    all.limit = 0;
    const auto found = journal.Find(all);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], b);  // newest first
    EXPECT_EQ(found[1], a);
}

// Refused in three ways: a file whose content is not journal lines, a path inside a folder that
// does not exist, and a folder in place of a file.
TEST(Journal, RefusesAFileThatIsNotOne) {
    TempFolder dir;
    std::ofstream(dir / "x.jsonl") << "SQLite format 3";
    EXPECT_THROW(JournalStore(dir / "x.jsonl"), StoreError);
    EXPECT_THROW(JournalStore(dir / "missing/x.jsonl"), StoreError);
    EXPECT_THROW(JournalStore(dir.path()), StoreError);
}

// The blank line after the broken fragment is not counted as bad. The CRLF-ended line is still
// read as a record, so two records and one bad line come back.
TEST(Journal, BadLinesAreCountedNotFatal) {
    TempFolder dir;
    {
        std::ofstream out(dir / "j.jsonl");
        out << RecordJson(Sample()) << "\n{\"id\":\n\n" << RecordJson(Sample("B")) << "\r\n";
    }
    std::size_t bad = 0;
    std::string first;
    EXPECT_EQ(ReadJournal(dir / "j.jsonl", bad, first).size(), 2u);
    EXPECT_EQ(bad, 1u);
    // rfind from position 0 returning 0 is a prefix check: the first message must start with the
    // bad line's number.
    EXPECT_EQ(first.rfind("line 2: ", 0), 0u) << first;
}

// Several processes appending to one journal at once, each line longer than any stream's
// buffer and than a pipe's atomic write: every line must still be whole.
TEST(Journal, ProcessesAppendingAtOnceNeverBreakALine) {
    TempFolder dir;
    const std::string path = dir / "records.jsonl";
    constexpr int kWriters = 3;
    constexpr int kEach = 200;
    // Made here: children forked from one generator would make the same IDs.
    std::vector<std::string> ids;
    // Every writer takes its own slice of this list, w * kEach + i, so the 600 IDs are distinct
    // across processes.
    for (int i = 0; i < kWriters * kEach; ++i) ids.push_back(NewUuid());
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // Each child opens its own JournalStore on the same path, so the file is shared only
        // through the filesystem, not through any in-process state.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = 0;
            try {
                JournalStore journal(path);
                for (int i = 0; i < kEach; ++i) {
                    Record r = Sample("W" + std::to_string(w));
                    r.id = ids[static_cast<std::size_t>(w * kEach + i)];
                    // The image is 6000 + (97 * i % 1000) letters long, between 6000 and 6999
                    // bytes. For example, i = 11 gives 1067 % 1000 = 67, so 6067 letters. Each
                    // writer uses its own letter, so an interleaved line would show mixed letters.
                    r.image = "C:\\images\\" + std::string(6000 + 97 * i % 1000, 'a' + w);
                    journal.Put(r);
                }
            } catch (...) {
                // Any exception becomes exit code 1, which the parent's WEXITSTATUS check turns
                // into a failure; _exit skips the child's atexit handlers and gtest teardown.
                code = 1;
            }
            _exit(code);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<BrokenLine> broken;
    const auto records = ReadJournal(path, broken);
    EXPECT_EQ(records.size(), std::size_t{kWriters * kEach});
    // The streamed message is only evaluated when the expectation fails, that is when broken is
    // non-empty, so front() is reached only then.
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken, the first at line "
                                << broken.front().number;
}

TEST(Journal, EachBrokenLineIsSaidOnceByItsNumberAndTheRestAreRead) {
    TempFolder dir;
    {
        std::ofstream out(dir / "j.jsonl", std::ios::binary);
        out << RecordJson(Sample("A")) << "\n{\"id\":\n" << RecordJson(Sample("B"))
            << "\nnot json\n" << RecordJson(Sample("C")) << "\n";
    }
    std::vector<std::string> said;
    // The second constructor argument receives each message line the store reports.
    JournalStore journal(dir / "j.jsonl", [&](const std::string& line) { said.push_back(line); });
    RecordFilter all;
    all.limit = 0;
    EXPECT_EQ(journal.Find(all).size(), 3u);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("j.jsonl, line 2: not a record"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("j.jsonl, line 4: not a record"), std::string::npos) << said[1];
    journal.Put(Sample("D"));
    EXPECT_EQ(journal.Find(all).size(), 4u);
    EXPECT_EQ(said.size(), 2u);  // once each
}

// A report's read names the lines that are not records as a listing does, once each: here
// records whose times are markup, which would otherwise become the report's labels.
TEST(Journal, LinesWithOtherTimesAreNotRecordsAndAreSaidOnceByTheReportToo) {
    TempFolder dir;
    Record bold = Sample("B"), comment = Sample("C"), ended = Sample("E");
    bold.started_at = "<b>BOLD-INJECT</b>2026-12-13T10:00:00Z";
    comment.started_at = "<!--xxxxxxxx";
    ended.ended_at = "2026-12-13T10:00:00Z</td>";
    {
        std::ofstream out(dir / "j.jsonl", std::ios::binary);
        out << RecordJson(Sample("A")) << '\n' << RecordJson(bold) << '\n'
            << RecordJson(comment) << '\n' << RecordJson(ended) << '\n';
    }
    std::vector<std::string> said;
    JournalStore journal(dir / "j.jsonl", [&](const std::string& line) { said.push_back(line); });
    RecordFilter all;
    all.limit = 0;
    const LineFigures figures = journal.Figures(all);
    EXPECT_EQ(figures.records, 1u);
    // The only record counted is A, so the earliest start is the plain Sample's rather than any of
    // the markup strings.
    EXPECT_EQ(figures.first_started, Sample().started_at);
    ASSERT_EQ(said.size(), 3u);
    for (std::size_t i = 0; i < said.size(); ++i) {
        EXPECT_NE(said[i].find("j.jsonl, line " + std::to_string(i + 2) + ": not a record"),
                  std::string::npos)
            << said[i];
    }
    EXPECT_NE(said[0].find("\"started_at\" is not a UTC time"), std::string::npos) << said[0];
    EXPECT_NE(said[2].find("\"ended_at\" is not a UTC time"), std::string::npos) << said[2];
    EXPECT_EQ(journal.Find(all).size(), 1u);
    journal.Figures(all);
    // Reports are kept per store instance across Figures and Find: whichever read runs first
    // reports each line, and later reads add nothing.
    EXPECT_EQ(said.size(), 3u);  // once each, whichever read came first
}

// A line a crash cut short does not take the next record with it.
TEST(Journal, ALineCutShortIsEndedBeforeTheNextIsAppended) {
    TempFolder dir;
    const std::string line = RecordJson(Sample("A"));
    // The file ends with 40 bytes of a record and no newline, as a write cut off mid-line would
    // leave it.
    std::ofstream(dir / "j.jsonl", std::ios::binary) << line << '\n' << line.substr(0, 40);
    {
        // A null reporter is accepted in place of a callback.
        JournalStore journal(dir / "j.jsonl", nullptr);
        journal.Put(Sample("B"));
    }
    std::vector<BrokenLine> broken;
    const auto records = ReadJournal(dir / "j.jsonl", broken);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].unit, "B");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].number, 2u);
}

TEST(Journal, IsMadeForItsOwnerOnlyWhateverTheUmask) {
    TempFolder dir;
    // With the umask cleared, nothing but the mode the store asks for limits the file's
    // permissions. The old umask is restored before any assertion can return early.
    const mode_t old = umask(0);
    { JournalStore journal(dir / "j.jsonl"); }
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((dir / "j.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Same-host rows whose pid and start mark do not match a live process become interrupted. This
// process's own row stays running, and another host's row is left alone whatever its pid. Of the
// four cases, that settles two.
TEST(Settle, RowsOfGoneWritersBecomeInterruptedLiveOnesStay) {
    TempFolder dir;
    JournalStore journal(dir / "records.jsonl");
    // A writer that has ended: a child that exited and was reaped.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    // The start mark tells a reused pid apart, which the "this pid, another start" case relies on,
    // so it must not be empty.
    const ProcessMark me = ThisProcess();
    ASSERT_FALSE(me.start.empty());
    struct Case {
        const char* what;
        std::uint64_t pid;
        std::string start;
        std::string host;
        bool interrupted;
    } cases[] = {
        {"a process that has ended", static_cast<std::uint64_t>(child), "x", HostName(), true},
        {"this process", me.pid, me.start, HostName(), false},
        {"this pid, another start", me.pid, me.start + "0", HostName(), true},
        {"another host's row", static_cast<std::uint64_t>(child), "x", "elsewhere", false},
    };
    std::vector<Record> rows;
    for (const Case& c : cases) {
        Record r = Running(Sample(c.what));
        r.pid = c.pid;
        r.process_start = c.start;
        r.host = c.host;
        journal.Put(r);
        rows.push_back(r);
    }
    EXPECT_EQ(SettleInterrupted(journal), 2u);
    RecordFilter all;
    all.limit = 0;
    for (const Record& r : journal.Find(all)) {
        // Each case's name was used as the unit, so this finds the case a stored row came from.
        const auto& c = *std::find_if(std::begin(cases), std::end(cases),
                                      [&](const Case& k) { return r.unit == k.what; });
        EXPECT_EQ(r.outcome, c.interrupted ? "interrupted" : "running") << c.what;
        if (c.interrupted) {
            EXPECT_EQ(r.reason, "interrupted");
            // A settled row gets an ended_at that parses as a UTC time.
            EXPECT_TRUE(r.ended_at && ParseUtcMs(*r.ended_at));
        }
    }
    // Settled rows are no longer running, so a second pass finds nothing.
    EXPECT_EQ(SettleInterrupted(journal), 0u);  // once
}

// Ten Started and ten Ended calls make 20 writes at 50 ms each, about one second. Handing them to
// the sink must take under 200 ms, and a 10 ms Flush cannot drain the queue while a 5 s one can.
TEST(AsyncSink, CallsReturnAtOnceWhileTheStoreIsSlow) {
    auto store = std::make_unique<SlowStore>();
    SlowStore& slow = *store;
    slow.delay = 50ms;
    AsyncRecordSink sink(std::move(store), nullptr);
    const Record r = Sample();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        sink.Started(Running(r));
        sink.Ended(r);
    }
    // 20 writes of 50 ms each take a second; handing them over does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(sink.Flush(10ms));
    EXPECT_TRUE(sink.Flush(5s));
    EXPECT_EQ(slow.Find({}).size(), 20u);
}

// The first write fails twice and is retried until it lands. Later writes wait behind it, so the
// order stays Running(a), Running(b), a.
TEST(AsyncSink, WritesInOrderAndRetriesAFailingStore) {
    auto store = std::make_unique<SlowStore>();
    SlowStore& slow = *store;
    slow.failures = 2;
    std::vector<std::string> said;
    std::mutex said_mutex;
    {
        AsyncRecordSink sink(std::move(store), [&](const std::string& line) {
            // The reporter is called from the sink's writer thread, so the vector is guarded.
            const std::lock_guard lock(said_mutex);
            said.push_back(line);
        });
        const Record a = Sample("A"), b = Sample("B");
        sink.Started(Running(a));
        sink.Started(Running(b));
        sink.Ended(a);
        ASSERT_TRUE(sink.Flush(5s));
        const auto written = slow.Find({});
        ASSERT_EQ(written.size(), 3u);
        EXPECT_EQ(written[0], Running(a));
        EXPECT_EQ(written[1], Running(b));
        EXPECT_EQ(written[2], a);
    }
    // Two identical failures in a row give one message.
    ASSERT_EQ(said.size(), 1u);  // the same failure said once
    EXPECT_NE(said[0].find("disk full"), std::string::npos);
}

// What a store could not keep is told to the run before it ends, with the store's reason.
TEST(AsyncSink, TellsWhatItsStoreCouldNotKeep) {
    auto store = std::make_unique<SlowStore>();
    SlowStore& slow = *store;
    slow.failures = 1000000;
    // The third argument is a wait limit. With a store that keeps failing, Unkept(300ms) returns
    // the one record still held, with the store's Where and its last error.
    AsyncRecordSink sink(std::move(store), nullptr, 200ms);
    sink.Started(Running(Sample()));
    const UnkeptRecords unkept = sink.Unkept(300ms);
    EXPECT_EQ(unkept.count, 1u);
    EXPECT_EQ(unkept.where, "slow store");
    EXPECT_NE(unkept.reason.find("disk full"), std::string::npos) << unkept.reason;
    slow.failures = 0;
    // Once writes succeed, the held record is written and Unkept reports none left.
    EXPECT_EQ(sink.Unkept(5s).count, 0u);  // the disk has room again: nothing left
}

TEST(AsyncSink, ClosingWaitsOnlySoLongAndSaysWhatIsLeft) {
    auto store = std::make_unique<SlowStore>();
    store->failures = 1000000;
    std::vector<std::string> said;
    const auto start = std::chrono::steady_clock::now();
    {
        AsyncRecordSink sink(std::move(store), [&](const std::string& l) { said.push_back(l); },
                             200ms);
        sink.Started(Running(Sample()));
    }
    // Closing a sink whose store never accepts a write returns after its limit, not after endless
    // retries, and its last message counts what was lost and names the store.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.back().find("1 record could not be written to slow store"), std::string::npos)
        << said.back();
}

// A store whose every call can throw what a real one throws when its file fails under it (the
// outbox busy past its timeout, an I/O error, a corrupt file): not only StoreError.
class ThrowingStore : public SlowStore {
  public:
    void Put(const Record& r) override {
        // Post-decrement: the first call sees 2 and the second sees 1, so exactly two Puts throw a
        // non-StoreError before Puts go through to SlowStore.
        if (put_throws-- > 0) throw std::runtime_error("throwing store: I/O error");
        SlowStore::Put(r);
    }
    // Every call throws, and idles counts the calls so the test can wait until this background
    // path has run.
    std::optional<std::chrono::milliseconds> Idle() override {
        ++idles;
        throw StoreError("throwing store: database is locked");
    }
    // Throws on every call, so closing the sink goes through an error path too.
    std::string Closing() override { throw StoreError("throwing store: file is not a database"); }
    std::atomic<int> put_throws{2};
    std::atomic<int> idles{0};
};

// After two throwing Puts the first record still lands, so two are kept. A record handed over
// after Idle has thrown makes three. Each kind of error is reported, and the I/O error only once,
// since find and rfind agree.
TEST(AsyncSink, TheWriterOutlivesWhateverItsStoreThrows) {
    auto store = std::make_unique<ThrowingStore>();
    ThrowingStore& throwing = *store;
    std::vector<std::string> said;
    std::mutex said_mutex;
    {
        AsyncRecordSink sink(std::move(store), [&](const std::string& line) {
            const std::lock_guard lock(said_mutex);
            said.push_back(line);
        });
        const Record a = Sample("A");
        sink.Started(Running(a));
        sink.Ended(a);
        ASSERT_TRUE(sink.Flush(5s));
        EXPECT_EQ(throwing.Find({}).size(), 2u);
        while (throwing.idles == 0) std::this_thread::sleep_for(1ms);
        // Shows the writer thread is still running after Idle threw.
        sink.Started(Running(Sample("B")));  // written after its background work threw
        ASSERT_TRUE(sink.Flush(5s));
        EXPECT_EQ(throwing.Find({}).size(), 3u);
    }
    const std::lock_guard lock(said_mutex);
    std::string all;
    for (const auto& line : said) all += line + "\n";
    EXPECT_NE(all.find("I/O error (trying again)"), std::string::npos) << all;
    EXPECT_EQ(all.find("I/O error"), all.rfind("I/O error")) << all;  // said once
    EXPECT_NE(all.find("database is locked"), std::string::npos) << all;
    EXPECT_NE(all.find("file is not a database"), std::string::npos) << all;
}

// "none" gives no store and no error, meaning records are off. A path like records.db gives no
// store and an error naming that path.
TEST(JournalTarget, NoneTurnsRecordsOffAndOtherTargetsAreRefused) {
    auto none = OpenJournalTarget(std::string("none"));
    EXPECT_FALSE(none.store);
    EXPECT_TRUE(none.error.empty());
    auto sql = OpenJournalTarget(std::string("records.db"));
    EXPECT_FALSE(sql.store);
    EXPECT_NE(sql.error.find("records.db"), std::string::npos);
}

}  // namespace
}  // namespace lumo::records
