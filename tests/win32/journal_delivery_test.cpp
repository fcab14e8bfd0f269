// The outbox journal of a database target: what is queued, what a delivery takes, and that a
// failure, or a line still being written, costs no record.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "stores/odbc/journal_delivery.h"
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
    int sums = 0;      // figures the database summed itself
};

class FakeStore : public RecordStore {
  public:
    explicit FakeStore(FakeDatabase& db) : db_(db) {}
    std::string Where() const override { return "postgresql://line@db:5432/records"; }
    void Put(const Record& r) override {
        if (db_.fail_put && --db_.fail_put == 0) throw StoreUnreachable("connection lost");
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

    std::unique_ptr<JournalDeliveringStore> Open() {
        return std::make_unique<JournalDeliveringStore>(
            "postgresql://line@db:5432/records", std::make_unique<JournalStore>(path_, nullptr),
            [this](std::function<bool()>) -> std::unique_ptr<RecordStore> {
                if (db_.away) throw StoreUnreachable("records database cannot be reached");
                return std::make_unique<FakeStore>(db_);
            },
            nullptr, nullptr);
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
    EXPECT_EQ(store->DeliverNow(), 3u);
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
