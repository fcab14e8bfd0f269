// The outbox journal of a database target: what is queued, what a delivery takes, and that a
// failure, or a line still being written, costs no record.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "stores/odbc/journal_delivery.h"
#include "stores/odbc/open_odbc.h"
#include "records/record_json.h"
#include "records/report/line_figures.h"
#include "records/this_process.h"
#include "records/uuid.h"

namespace lumo::records {
namespace {

// The database: one row per ID, only moving forward; it can be away, or fail one write.
struct FakeDatabase {
    std::map<std::string, Record> rows;
    int puts = 0;
    bool away = false;
    int fail_put = 0;  // the nth write from now fails
    std::chrono::milliseconds per_row{0};  // a slow server's time for each write
    int sums = 0;      // figures the database summed itself
};

class FakeStore : public RecordStore {
  public:
    explicit FakeStore(FakeDatabase& db) : db_(db) {}
    std::string Where() const override { return "postgresql://line@db:5432/records"; }
    void Put(const Record& r) override {
        if (db_.fail_put && --db_.fail_put == 0) throw StoreUnreachable("connection lost");
        if (db_.per_row.count()) Sleep(static_cast<DWORD>(db_.per_row.count()));
        ++db_.puts;
        auto [at, fresh] = db_.rows.try_emplace(r.id, r);
        if (!fresh && OutcomeRank(r.outcome) > OutcomeRank(at->second.outcome)) at->second = r;
    }
    std::vector<Record> Find(const RecordFilter& filter) override {
        std::vector<Record> found;
        for (const auto& [id, r] : db_.rows)
            if (Matches(filter, r)) found.push_back(r);
        return found;
    }

    LineFigures Figures(const RecordFilter& filter) override {
        ++db_.sums;
        return RecordStore::Figures(filter);
    }

  private:
    FakeDatabase& db_;
};

Record Attempt(const std::string& unit, const std::string& outcome) {
    Record r;
    r.id = NewUuid();
    r.station = r.host = "bench-pc";
    r.tool_version = "1.2.3";
    r.unit = unit;
    r.product = "7b16";
    r.image = "built-in variant";
    r.image_sha256 = std::string(64, 'a');
    r.started_at = "2026-12-11T07:01:02.345Z";
    r.outcome = outcome;
    if (outcome != "running") {
        r.ended_at = "2026-12-11T07:01:44.845Z";
        r.exit = 0;
    }
    r.pid = 4242;
    r.process_start = "boot/1";
    return r;
}

class JournalDelivery : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder_ = std::filesystem::path(temp) /
                  ("lumo-delivery-" + std::to_string(GetCurrentProcessId()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        path_ = OutboxJournalPath(folder_.string(), "postgresql://line@db:5432/records");
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::unique_ptr<JournalDeliveringStore> Open(JournalDeliveryPacing pacing = {}) {
        return std::make_unique<JournalDeliveringStore>(
            "postgresql://line@db:5432/records", std::make_unique<JournalStore>(path_, nullptr),
            [this](std::function<bool()>) -> std::unique_ptr<RecordStore> {
                if (db_.away) throw StoreUnreachable("records database cannot be reached");
                return std::make_unique<FakeStore>(db_);
            },
            nullptr, nullptr, pacing);
    }

    // Queues `count` records while the database is away; their IDs.
    std::vector<std::string> QueueWhileAway(std::size_t count) {
        db_.away = true;
        auto store = Open();
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < count; ++i) {
            const Record r = Attempt("M8V-" + std::to_string(i), "updated");
            store->Put(r);
            ids.push_back(r.id);
        }
        db_.away = false;
        return ids;
    }

    std::string Bytes(const std::string& path) {
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path folder_;
    std::string path_;
    FakeDatabase db_;
};

TEST_F(JournalDelivery, QueuedWhileAwayAndDeliveredOnceInTheFurthestState) {
    const Record a = Attempt("M8V-1", "running"), b = Attempt("M8V-2", "running");
    Record a_end = a;
    a_end.outcome = "updated";
    a_end.ended_at = "2026-12-11T07:01:44.845Z";
    a_end.exit = 0;
    db_.away = true;
    {
        auto store = Open();
        store->Put(a);
        store->Put(b);
        store->Put(a_end);
        EXPECT_EQ(store->DeliverNow(), 2u);
    }
    EXPECT_TRUE(db_.rows.empty());
    db_.away = false;
    auto store = Open();  // a later process: the journal outlived the first
    EXPECT_EQ(store->Queued(), 2u);
    EXPECT_EQ(store->DeliverNow(), 0u);
    EXPECT_EQ(db_.rows.size(), 2u);
    EXPECT_EQ(db_.rows.at(a.id), a_end);
    EXPECT_EQ(db_.rows.at(b.id), b);
    // Delivered is delivered: the next delivery writes nothing again.
    const int puts = db_.puts;
    EXPECT_EQ(store->DeliverNow(), 0u);
    EXPECT_EQ(db_.puts, puts);
}

TEST_F(JournalDelivery, AWriteThatFailsMidwayLosesNothing) {
    auto store = Open();
    db_.away = true;
    for (const char* unit : {"M8V-1", "M8V-2", "M8V-3"}) store->Put(Attempt(unit, "updated"));
    db_.away = false;
    db_.fail_put = 2;  // the connection drops after the first record went
    EXPECT_EQ(store->DeliverNow(), 2u);  // the first is delivered, and counted so
    EXPECT_EQ(db_.rows.size(), 1u);
    EXPECT_EQ(store->DeliverNow(), 0u);
    EXPECT_EQ(db_.rows.size(), 3u);
}

TEST_F(JournalDelivery, ALineStillBeingWrittenWaitsForItsEnd) {
    auto store = Open();
    db_.away = true;
    store->Put(Attempt("M8V-1", "updated"));
    const std::string line = RecordJson(Attempt("M8V-2", "updated"), true);
    {
        std::ofstream half(std::filesystem::path(path_), std::ios::app | std::ios::binary);
        half << line.substr(0, 40);  // another process is halfway through its one write
    }
    db_.away = false;
    EXPECT_EQ(store->DeliverNow(), 0u);
    EXPECT_EQ(db_.rows.size(), 1u);
    {
        std::ofstream rest(std::filesystem::path(path_), std::ios::app | std::ios::binary);
        rest << line.substr(40) << '\n';
    }
    EXPECT_EQ(store->Queued(), 1u);
    EXPECT_EQ(store->DeliverNow(), 0u);
    EXPECT_EQ(db_.rows.size(), 2u);
}

TEST_F(JournalDelivery, ASearchShowsWhatIsStillQueuedBesideTheDatabase) {
    auto store = Open();
    store->Put(Attempt("M8V-1", "updated"));
    EXPECT_EQ(store->DeliverNow(), 0u);
    db_.away = true;
    store->Put(Attempt("M8V-2", "updated"));
    db_.away = false;  // readable again, the second not yet delivered
    RecordFilter all;
    all.limit = 0;
    EXPECT_EQ(store->Find(all).size(), 2u);
    all.unit = "M8V-2";
    EXPECT_EQ(store->Find(all).size(), 1u);
}

// How far the journal was delivered is used only for that journal: an offset left from one
// deleted, or one that does not fall at a line's end of this one, is not (reading starts from
// the beginning, and the database has what it gets again once).
TEST_F(JournalDelivery, AnOffsetThatIsNotThisJournalsHidesNoRecord) {
    const struct {
        const char* what;
        std::function<void(const std::string& mark)> leave;  // what is left beside the journal
    } cases[] = {
        {"the journal deleted, its offset left", [](const std::string&) {}},
        {"an earlier build's offset, past the end",
         [](const std::string& mark) { std::ofstream(std::filesystem::path(mark)) << "999999\n"; }},
        {"an earlier build's offset, mid-line",
         [](const std::string& mark) { std::ofstream(std::filesystem::path(mark)) << "7\n"; }},
    };
    for (const auto& c : cases) {
        QueueWhileAway(3);
        EXPECT_EQ(Open()->DeliverNow(), 0u) << c.what;
        std::filesystem::remove(std::filesystem::path(path_));  // a clean-up, or the file moved
        c.leave(path_ + ".delivered");
        db_.rows.clear();
        const auto fresh = QueueWhileAway(1);
        {
            auto store = Open();
            EXPECT_EQ(store->Queued(), 1u) << c.what;
            EXPECT_EQ(store->DeliverNow(), 0u) << c.what;
        }
        EXPECT_EQ(db_.rows.size(), 1u) << c.what;
        EXPECT_TRUE(db_.rows.contains(fresh[0])) << c.what;
        std::filesystem::remove(std::filesystem::path(path_));
        std::filesystem::remove(std::filesystem::path(path_ + ".delivered"));
    }
}

// The offset is saved as the delivery goes: a connection lost part-way through a backlog sends
// again none of what went before it.
TEST_F(JournalDelivery, ProgressIsSavedPartWay) {
    const auto ids = QueueWhileAway(120);
    auto store = Open();
    db_.fail_put = 80;  // the 80th write fails: 79 went
    EXPECT_EQ(store->DeliverNow(), 41u);
    EXPECT_EQ(db_.puts, 79);
    EXPECT_NE(Bytes(path_ + ".delivered"), "");
    EXPECT_EQ(Open()->DeliverNow(), 0u);  // a later process
    EXPECT_EQ(db_.puts, 120);
    EXPECT_EQ(db_.rows.size(), ids.size());
}

// Windows does not replace a file that another process has open: how far the journal was
// delivered is saved once that process lets go, not given up at the first refusal.
TEST_F(JournalDelivery, AnOffsetHeldOpenElsewhereIsSavedOnceLetGo) {
    QueueWhileAway(2);
    EXPECT_EQ(Open()->DeliverNow(), 0u);
    const std::string delivered = path_ + ".delivered";
    const std::string before = Bytes(delivered);
    QueueWhileAway(1);
    // Shared for reading and writing, as a C runtime opens a file, not for deletion.
    HANDLE held = CreateFileW(std::filesystem::path(delivered).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread reader([held] {
        Sleep(300);
        CloseHandle(held);
    });
    auto store = Open();
    EXPECT_NO_THROW(EXPECT_EQ(store->DeliverNow(), 0u));
    reader.join();
    EXPECT_NE(Bytes(delivered), before);
    EXPECT_EQ(db_.rows.size(), 3u);
    EXPECT_EQ(db_.puts, 3);
}

// A backlog at 20 ms a row: the close takes its wait and the record under way, says what is
// still queued, and a later delivery sends each of the rest once.
TEST_F(JournalDelivery, TheCloseIsBoundedWhateverTheBacklog) {
    const auto ids = QueueWhileAway(300);
    db_.per_row = std::chrono::milliseconds(20);
    JournalDeliveryPacing pacing;
    pacing.closing_wait = std::chrono::milliseconds(300);
    auto store = Open(pacing);
    store->StartDelivering();
    const auto start = std::chrono::steady_clock::now();
    const std::string closing = store->Closing();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(300) + std::chrono::seconds(3));
    const std::size_t left = store->Queued();
    EXPECT_GT(left, 0u);
    EXPECT_NE(closing.find(std::to_string(left) + " records still queued"), std::string::npos)
        << closing;
    store.reset();
    db_.per_row = {};
    EXPECT_EQ(Open()->DeliverNow(), 0u);
    EXPECT_EQ(db_.rows.size(), ids.size());
    EXPECT_EQ(db_.puts, static_cast<int>(ids.size()));
}

// Two targets share a journal exactly when they reach one database; a target whose database
// cannot be told here is refused at open, before anything is queued.
TEST(OdbcQueueName, OneJournalPerDatabaseAndNeverTwoDatabasesInOne) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"postgresql://line@db/records?hostaddr=10.0.0.1",
         "postgresql://line@db/records?hostaddr=10.0.0.2", false},
        {"odbc:DSN=line;Database=line_a", "odbc:DSN=line;Database=line_b", false},
        {"odbc:DSN=line", "odbc:DSN=line;Database=line_b", false},
        {"odbc:DSN=line;Server={a;b}", "odbc:DSN=line;Server={a;c}", false},
        {"postgresql://line:s3cret@DB/records?sslmode=require", "host=db user=line dbname=records",
         true},
        {"odbc:DSN=line;PWD=s3cret;Database=a", "odbc:database=a; dsn=line;Password={s3;cret}",
         true},
        {"odbc:DSN=line;Database=b;Database=a", "odbc:DSN=line;Database=a", true},
        // The driver is handed the server options: a schema of their own is another table.
        {"host=db dbname=r options='-csearch_path=a'", "host=db dbname=r options='-csearch_path=b'",
         false},
        {"host=db dbname=r options='-csearch_path=a'", "host=db dbname=r", false},
        {"odbc:DSN=line;Server={a;b}", "odbc:DSN=line;Server=a;Port=b", false},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto a = OdbcQueueName(c.a, error), b = OdbcQueueName(c.b, error);
        ASSERT_TRUE(a && b) << c.a << " / " << c.b << ": " << error;
        EXPECT_EQ(*a == *b, c.same) << *a << " / " << *b;
        for (const std::string& key : {*a, *b}) EXPECT_EQ(key.find("s3"), std::string::npos) << key;
    }
    // A data source named alone keeps the journal an earlier build named it by.
    std::string none;
    EXPECT_EQ(OdbcQueueName("odbc:DSN=line-records", none), "odbc:DSN=line-records");
    for (const char* target : {"service=lineA", "postgresql:///records?service=lineA&password=s3cret",
                               "odbc:DSN=line;PWD={s3cret"}) {
        std::string error;
        EXPECT_FALSE(OdbcQueueName(target, error)) << target;
        OdbcOpenSettings settings;
        settings.data_folder = std::filesystem::temp_directory_path().string();
        const OpenedRecords opened = OpenOdbcRecords(target, settings);
        EXPECT_FALSE(opened.store) << target;
        EXPECT_NE(opened.error.find("cannot be used"), std::string::npos) << opened.error;
        EXPECT_EQ(opened.error.find("s3cret"), std::string::npos) << opened.error;
    }
}

// A report's figures come from the database's own sums while nothing is queued here; with
// records queued, from the rows and the queue together.
TEST_F(JournalDelivery, FiguresAreTheDatabasesOwnUnlessRecordsAreQueued) {
    auto store = Open();
    store->Put(Attempt("M8V-1", "updated"));
    EXPECT_EQ(store->DeliverNow(), 0u);
    EXPECT_EQ(store->Figures({}).records, 1u);
    EXPECT_EQ(db_.sums, 1);
    db_.away = true;
    store->Put(Attempt("M8V-2", "updated"));
    db_.away = false;
    EXPECT_EQ(store->Figures({}).records, 2u);
    EXPECT_EQ(db_.sums, 1);
}

// At start, only what is still queued is read for runs that died: a delivered row is the
// database's to settle, however long the journal has grown.
TEST_F(JournalDelivery, AtStartRunsThatDiedWhileQueuedAreSettledFromTheQueueAlone) {
    Record delivered = Attempt("M8V-1", "running"), queued = Attempt("M8V-2", "running");
    Record alive = Attempt("M8V-3", "running"), elsewhere = Attempt("M8V-4", "running");
    delivered.host = queued.host = alive.host = HostName();
    const ProcessMark me = ThisProcess();
    alive.pid = me.pid;
    alive.process_start = me.start;
    {
        auto store = Open();
        store->Put(delivered);
        EXPECT_EQ(store->DeliverNow(), 0u);
        db_.away = true;
        for (const Record& r : {queued, alive, elsewhere}) store->Put(r);
    }
    JournalStore journal(path_, nullptr);
    EXPECT_EQ(SettleQueuedInterrupted(journal), 1u);
    RecordFilter all;
    all.limit = 0;
    std::map<std::string, std::string> outcomes;
    for (const Record& r : journal.Find(all)) outcomes[r.unit] = r.outcome;
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"M8V-1", "running"},
                                                            {"M8V-2", "interrupted"},
                                                            {"M8V-3", "running"},
                                                            {"M8V-4", "running"}}));
}

TEST(OutboxJournalPath, OneJournalPerDatabaseNamedWithoutSecrets) {
    const std::string a = OutboxJournalPath("C:\\data", "postgresql://line@db:5432/records");
    EXPECT_EQ(a, OutboxJournalPath("C:\\data", "postgresql://line@db:5432/records"));
    EXPECT_NE(a, OutboxJournalPath("C:\\data", "postgresql://line@db:5432/other"));
    EXPECT_TRUE(a.starts_with("C:\\data\\outbox-")) << a;
    EXPECT_TRUE(a.ends_with(".jsonl")) << a;
}

}  // namespace
}  // namespace lumo::records
