// The PostgreSQL store against a real server: a throwaway cluster of the test's own (see
// pg_cluster.sh), stopped hard and started again to show the outbox at work. The program
// exits 77 (skipped) with the reason when no server can be started here.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/records_command.h"
#include "records/record_sink.h"
#include "stores/sql/open_records.h"
#include "stores/sql/outbox.h"
#include "stores/sql/pg_store.h"
#include "records/pg_target.h"
#include "records/record_row.h"
#include "tests/records/record_fixture.h"

namespace lumo::records {
namespace {

using namespace std::chrono_literals;
using testing::PgEnvironment;
using testing::Running;
using testing::Sample;
using testing::TempFolder;

std::string g_script;   // pg_cluster.sh
std::string g_cluster;  // its folder

int Cluster(const std::string& command) {
    const std::string line = g_script + " " + command + " " + g_cluster + " >&2";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string UrlOf(const std::string& database) {
    return "postgresql://lumo@/" + database + "?host=" + g_cluster;
}

void Sql(const std::string& database, const std::string& sql) {
    PGconn* conn = PQconnectdb(UrlOf(database).c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
}

// A database of the test's own in the cluster (new for each run of the suite): its name.
std::string FreshName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("t_") + info->name();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Sql("postgres", "CREATE DATABASE " + name);
    return name;
}

std::string FreshDatabase() { return UrlOf(FreshName()); }

RecordFilter All() {
    RecordFilter f;
    f.limit = 0;
    return f;
}

// Lines the stores say, kept for the test to read.
struct Said {
    std::mutex mutex;
    std::vector<std::string> lines;
    RecordNotice Notice() {
        return [this](const std::string& line) {
            const std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::string All() {
        const std::lock_guard lock(mutex);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
    // The delivery says what it meets from its own thread: waits up to 10 s for `text`.
    std::string AllOnceSaid(const std::string& text) {
        for (int i = 0; i < 100 && All().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(100ms);
        return All();
    }
};

OpenSettings ForRun(const TempFolder& dir, Said& said) {
    OpenSettings s;
    s.purpose = OpenFor::kRun;
    s.notice = said.Notice();
    s.data_folder = dir.path();
    s.pacing = {50ms, 200ms};
    return s;
}

// Waits up to 20 s for the database to hold `count` rows that have ended.
std::vector<Record> WaitForEnded(const std::string& url, std::size_t count) {
    std::vector<Record> rows;
    for (int i = 0; i < 200; ++i) {
        try {
            PgStore store(url);
            RecordFilter ended = All();
            rows = store.Find(ended);
            std::size_t done = 0;
            for (const Record& r : rows) done += r.outcome != "running";
            if (done >= count) return rows;
        } catch (const StoreError&) {
        }
        std::this_thread::sleep_for(100ms);
    }
    return rows;
}

TEST(PgStore, RoundTripAndOneRowPerAttemptMovingOnlyForward) {
    const std::string url = FreshDatabase();
    PgStore store(url);
    Record a = Sample("A");
    a.image = "/images/it's, \"new\" é.bin";
    Record b = Running(Sample("B"));
    b.serial.reset();
    b.port.reset();
    store.Put(Running(a));
    store.Put(a);
    store.Put(Running(a));  // a late start never undoes the end
    store.Put(b);
    store.Put(b);
    const auto found = store.Find(All());
    ASSERT_EQ(found.size(), 2u);
    for (const Record& r : found) EXPECT_EQ(r, r.id == a.id ? a : b);
    RecordFilter since = All();
    since.since = "2026-12-11T07:01:02.346Z";
    EXPECT_TRUE(store.Find(since).empty());  // compared as times, to the millisecond
}

TEST(PgStore, ANewerSchemaIsRefusedWithOneLine) {
    const std::string name = FreshName(), url = UrlOf(name);
    { PgStore store(url); }
    Sql(name, "UPDATE lumo_schema SET version = 9");
    const OpenedRecords opened = OpenRecords(url, {OpenFor::kRead, nullptr, "/nonexistent"});
    EXPECT_FALSE(opened.store);
    EXPECT_NE(opened.error.find("schema is version 9, newer than this lumo-flash knows"),
              std::string::npos) << opened.error;
}

TEST(PgStore, ATargetTheServerRefusesIsAnErrorNotAQueue) {
    TempFolder dir;
    Said said;
    const OpenedRecords opened =
        OpenRecords(UrlOf("no_such_database"), ForRun(dir, said));
    EXPECT_FALSE(opened.store);
    EXPECT_NE(opened.error.find("no_such_database"), std::string::npos) << opened.error;
}

TEST(PgStore, OpeningSettlesRowsOfGoneWriters) {
    const std::string url = FreshDatabase();
    Record dead = Running(Sample("dead"));
    dead.pid = 0;
    Record alive = Running(Sample("alive"));
    const ProcessMark me = ThisProcess();
    alive.pid = me.pid;
    alive.process_start = me.start;
    {
        PgStore store(url);
        store.Put(dead);
        store.Put(alive);
    }
    const OpenedRecords opened = OpenRecords(url, {OpenFor::kRead, nullptr, "/nonexistent"});
    ASSERT_TRUE(opened.store) << opened.error;
    for (const Record& r : opened.store->Find(All()))
        EXPECT_EQ(r.outcome, r.unit == "dead" ? "interrupted" : "running") << r.unit;
}

TEST(PgOutbox, ServerStoppedHardMidRunThenBackEveryRecordArrivesOnce) {
    const std::string url = FreshDatabase();
    TempFolder dir;
    Said said;
    OpenedRecords opened = OpenRecords(url, ForRun(dir, said));
    ASSERT_TRUE(opened.store) << opened.error;
    std::vector<Record> records;
    for (int i = 0; i < 12; ++i) records.push_back(Sample("U" + std::to_string(i)));
    {
        AsyncRecordSink sink(std::move(opened.store), said.Notice());
        for (int i = 0; i < 4; ++i) {
            sink.Started(Running(records[i]));
            sink.Ended(records[i]);
        }
        ASSERT_TRUE(sink.Flush(5s));
        ASSERT_EQ(Cluster("crash"), 0);
        // The server is gone: the calls still return at once and the records are kept.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 4; i < 12; ++i) {
            sink.Started(Running(records[i]));
            sink.Ended(records[i]);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
        EXPECT_TRUE(sink.Flush(5s));  // into the outbox
        EXPECT_NE(said.AllOnceSaid("cannot be reached").find("cannot be reached"),
                  std::string::npos) << said.All();
        EXPECT_NE(said.All().find("queued in " + dir.path() + "/outbox.db"), std::string::npos)
            << said.All();
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(Cluster("start"), 0);
        // Delivered in the background, with no new record to push it.
        const auto rows = WaitForEnded(url, records.size());
        ASSERT_EQ(rows.size(), records.size());
        for (const Record& r : records) {
            EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                    [&](const Record& row) { return row == r; }),
                      1)
                << r.unit;
        }
    }
    EXPECT_NE(said.All().find("is back"), std::string::npos) << said.All();
    EXPECT_EQ(said.All().find("still queued"), std::string::npos) << said.All();
}

TEST(PgOutbox, DownAtStartWarnsAndSyncDeliversByHandExactlyOnce) {
    const std::string url = FreshDatabase();
    { PgStore schema(url); }
    TempFolder dir;
    Said said;
    ASSERT_EQ(Cluster("crash"), 0);
    OpenSettings settings = ForRun(dir, said);
    settings.pacing = {10s, 10s};  // no background delivery during this test
    OpenedRecords opened = OpenRecords(url, settings);
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_TRUE(opened.error.empty());
    EXPECT_NE(opened.warning.find("cannot be reached"), std::string::npos) << opened.warning;
    const Record a = Sample("A"), b = Sample("B", "failed");
    {
        AsyncRecordSink sink(std::move(opened.store), said.Notice());
        for (const Record& r : {a, b}) {
            sink.Started(Running(r));
            sink.Ended(r);
        }
    }
    EXPECT_NE(said.All().find("2 records still queued"), std::string::npos) << said.All();
    std::ostringstream out, err;
    EXPECT_EQ(SyncOutbox(url, out, err, dir.path()), 1);  // still down
    ASSERT_EQ(Cluster("start"), 0);
    EXPECT_EQ(SyncOutbox(url, out, err, dir.path()), 0) << err.str();
    EXPECT_NE(out.str().find("Delivered 2 queued records"), std::string::npos) << out.str();
    out.str("");
    EXPECT_EQ(SyncOutbox(url, out, err, dir.path()), 0);
    EXPECT_NE(out.str().find("Delivered 0 queued records"), std::string::npos) << out.str();
    PgStore store(url);
    const auto rows = store.Find(All());
    ASSERT_EQ(rows.size(), 2u);
    for (const Record& r : rows) EXPECT_EQ(r, r.id == a.id ? a : b);
}


// Two lines' databases on one server, each named by a service: both away while each queues a
// record, then a sync for each; every record lands in its own line's database alone.
TEST(PgOutbox, TwoServicesOfOneServerKeepTheirRecordsApart) {
    const std::string a = FreshName() + "_a", b = a.substr(0, a.size() - 2) + "_b";
    Sql("postgres", "CREATE DATABASE " + a);
    Sql("postgres", "CREATE DATABASE " + b);
    TempFolder dir;
    const std::string services = dir / "pg_service.conf";
    std::ofstream(services) << "[lineA]\nhost=" << g_cluster << "\nuser=lumo\ndbname=" << a
                            << "\n[lineB]\nhost=" << g_cluster << "\nuser=lumo\ndbname=" << b
                            << "\n";
    PgEnvironment env({{"PGSERVICEFILE", services}});
    { PgStore schema_a("service=lineA"), schema_b("service=lineB"); }
    Said said;
    ASSERT_EQ(Cluster("crash"), 0);
    const Record ra = Sample("A"), rb = Sample("B");
    for (const auto& [service, record] : {std::pair{"service=lineA", ra}, {"service=lineB", rb}}) {
        OpenSettings settings = ForRun(dir, said);
        settings.pacing = {10s, 10s};  // no background delivery: the sync delivers
        OpenedRecords opened = OpenRecords(service, settings);
        ASSERT_TRUE(opened.store) << opened.error;
        EXPECT_NE(opened.warning.find("cannot be reached"), std::string::npos) << opened.warning;
        AsyncRecordSink sink(std::move(opened.store), said.Notice());
        sink.Started(Running(record));
        sink.Ended(record);
    }
    ASSERT_EQ(Cluster("start"), 0);
    for (const char* service : {"service=lineA", "service=lineB"}) {
        std::ostringstream out, err;
        EXPECT_EQ(SyncOutbox(service, out, err, dir.path()), 0) << err.str();
        EXPECT_NE(out.str().find("Delivered 1 queued record "), std::string::npos) << out.str();
    }
    EXPECT_EQ(PgStore(UrlOf(a)).Find(All()), std::vector<Record>{ra});
    EXPECT_EQ(PgStore(UrlOf(b)).Find(All()), std::vector<Record>{rb});
}

// The database up at the start and a backlog of thousands from an earlier outage, at 20 ms a
// row: a short run's close takes its bound and says what is still queued, not the backlog's
// time; a sync then delivers the rest, and the database holds each record once.
TEST(PgOutbox, AShortRunClosesWithinItsBoundWhateverTheBacklog) {
    const std::string name = FreshName(), url = UrlOf(name);
    { PgStore schema(url); }
    Sql(name, "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS "
              "$$ BEGIN PERFORM pg_sleep(0.02); RETURN NEW; END $$;"
              "CREATE TRIGGER slow_row BEFORE INSERT OR UPDATE ON records "
              "FOR EACH ROW EXECUTE FUNCTION slow_row()");
    TempFolder dir;
    constexpr std::size_t kBacklog = 2000;
    std::set<std::string> ids;
    {
        Outbox outbox(dir / "outbox.db");
        std::string error;
        const std::string key = OutboxKey(url, error).value_or("");
        ASSERT_FALSE(key.empty()) << error;
        for (std::size_t i = 0; i < kBacklog; ++i) {
            const Record r = Sample("B" + std::to_string(i));
            outbox.Push(key, r);
            ids.insert(r.id);
        }
    }
    Said said;
    OpenSettings settings = ForRun(dir, said);
    settings.pacing.closing_wait = 1s;
    OpenedRecords opened = OpenRecords(url, settings);
    ASSERT_TRUE(opened.store) << opened.error;
    const Record mine = Sample("run");
    ids.insert(mine.id);
    auto sink = std::make_unique<AsyncRecordSink>(std::move(opened.store), said.Notice());
    sink->Started(Running(mine));
    sink->Ended(mine);
    const auto start = std::chrono::steady_clock::now();
    sink.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::size_t left = 0;
    {
        std::string error;
        left = Outbox(dir / "outbox.db").Queued(OutboxKey(url, error).value_or(""));
    }
    std::cout << "close with a backlog of " << kBacklog << " at 20 ms a row, closing wait 1 s: "
              << took.count() << " ms, " << left << " records still queued\n";
    EXPECT_LT(took, 1s + 3s);  // the wait, the record under way, and slack for a loaded machine
    EXPECT_GT(left, 0u);
    EXPECT_NE(said.All().find(std::to_string(left) + " records still queued"), std::string::npos)
        << said.All();
    // The statement given up at the close is not the server failing.
    EXPECT_EQ(said.All().find("cannot be reached"), std::string::npos) << said.All();
    Sql(name, "DROP TRIGGER slow_row ON records");
    std::ostringstream out, err;
    EXPECT_EQ(SyncOutbox(url, out, err, dir.path()), 0) << err.str();
    EXPECT_NE(out.str().find("Delivered " + std::to_string(left) + " queued records"),
              std::string::npos) << out.str();
    std::set<std::string> found;
    for (const Record& r : PgStore(url).Find(All())) EXPECT_TRUE(found.insert(r.id).second) << r.id;
    EXPECT_EQ(found, ids);
}

// A TCP listener on 127.0.0.1 that takes connections into its backlog and never answers: a
// server whose host froze. Its URL.
class SilentServer {
  public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string Url() const {
        return "postgresql://lumo@127.0.0.1:" + std::to_string(port_) + "/records";
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The cluster's every process stopped, as long as the object lives.
struct PausedCluster {
    PausedCluster() { EXPECT_EQ(Cluster("pause"), 0); }
    ~PausedCluster() { Resume(); }
    void Resume() {
        if (!paused) return;
        paused = false;
        EXPECT_EQ(Cluster("resume"), 0);
    }
    bool paused = true;
};

PgLimits Short() {
    PgLimits limits;
    limits.connect = 500ms;
    limits.query = 500ms;
    return limits;
}

// Every wait on the server is bounded: a connect to a host that never answers, and a
// statement on a connection whose server then froze, each end as unreachable (a test that
// hangs here is the fault).
TEST(PgStore, AServerThatNeverAnswersIsUnreachableNotAWait) {
    SilentServer silent;
    EXPECT_THROW(PgStore(silent.Url(), Short()), StoreUnreachable);

    const std::string url = FreshDatabase();
    PgStore store(url, Short());
    PausedCluster paused;
    EXPECT_THROW(store.Put(Sample("A")), StoreUnreachable);
    EXPECT_THROW(store.Put(Sample("A")), StoreUnreachable);  // and stays done with
    EXPECT_THROW(PgStore(url, Short()), StoreUnreachable);
}

// Abandoning a wait (the store closing) ends it at once, whatever the deadline.
TEST(PgStore, AnAbandonedWaitEndsBeforeItsDeadline) {
    SilentServer silent;
    PgLimits limits;
    limits.connect = std::chrono::hours(1);
    const auto start = std::chrono::steady_clock::now();
    limits.abandon = [&] { return std::chrono::steady_clock::now() - start > 300ms; };
    try {
        PgStore store(silent.Url(), limits);
        ADD_FAILURE() << "connected to a server that never answers";
    } catch (const StoreUnreachable& e) {
        EXPECT_NE(std::string(e.what()).find("given up"), std::string::npos) << e.what();
    }
}

// The server hangs mid-run: every record still goes to the outbox at once, the store closes
// within its bounds saying what is queued, and one sync once the server is back delivers each
// record once.
TEST(PgOutbox, AServerThatHangsCostsNoRecord) {
    const std::string url = FreshDatabase();
    TempFolder dir;
    Said said;
    OpenSettings settings = ForRun(dir, said);
    settings.pacing.limits = Short();
    settings.pacing.closing_wait = 1s;
    OpenedRecords opened = OpenRecords(url, settings);
    ASSERT_TRUE(opened.store) << opened.error;
    std::vector<Record> records;
    for (int i = 0; i < 6; ++i) records.push_back(Sample("U" + std::to_string(i)));
    PausedCluster* paused = nullptr;
    {
        AsyncRecordSink sink(std::move(opened.store), said.Notice(), 3s);
        for (int i = 0; i < 2; ++i) {
            sink.Started(Running(records[i]));
            sink.Ended(records[i]);
        }
        ASSERT_TRUE(sink.Flush(5s));
        ASSERT_EQ(WaitForEnded(url, 2).size(), 2u);
        paused = new PausedCluster;
        for (int i = 2; i < 6; ++i) {
            sink.Started(Running(records[i]));
            sink.Ended(records[i]);
        }
        EXPECT_TRUE(sink.Flush(5s));  // on disk, whatever the server does
    }
    const std::unique_ptr<PausedCluster> resume(paused);
    EXPECT_NE(said.All().find("4 records still queued"), std::string::npos) << said.All();
    EXPECT_EQ(Outbox(dir.path() + "/outbox.db").Queued(ShownTarget(url)), 4u);
    resume->Resume();
    std::ostringstream out, err;
    EXPECT_EQ(SyncOutbox(url, out, err, dir.path()), 0) << err.str();
    PgStore store(url);
    const auto rows = store.Find(All());
    ASSERT_EQ(rows.size(), records.size());
    for (const Record& r : records) {
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const Record& row) { return row == r; }),
                  1)
            << r.unit;
    }
}

// A DBA hands a station a role that may read and write rows and create nothing, and a lead a
// role that may only read: both work once the owner has made the schema, and a station that
// meets no schema says who must make it.
TEST(PgStore, RolesWithRowRightsAloneRecordAndRead) {
    const std::string name = FreshName(), owner = UrlOf(name);
    Sql("postgres", "DO $$ BEGIN "
                    "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'station') THEN "
                    "CREATE ROLE station LOGIN; CREATE ROLE lead LOGIN; END IF; END $$");
    const auto as = [&](const std::string& role) {
        return "postgresql://" + role + "@/" + name + "?host=" + g_cluster;
    };
    try {
        PgStore store(as("station"));
        ADD_FAILURE() << "made a schema without the right to";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("records --init"), std::string::npos) << e.what();
    }
    {
        cli::records::RecordsCommandOptions init;
        init.init = true;
        std::ostringstream out, err;
        cli::records::RecordsPlatform platform;
        platform.open = [](const std::optional<std::string>& t) {
            return OpenRecords(t, {OpenFor::kRead, nullptr, "/nonexistent"});
        };
        EXPECT_EQ(cli::records::RunRecordsCommand(init, owner, platform, out, err), 0) << err.str();
        EXPECT_NE(out.str().find("is current"), std::string::npos) << out.str();
    }
    Sql(name, "GRANT SELECT, INSERT, UPDATE ON records TO station;"
              "GRANT SELECT ON lumo_schema TO station;"
              "GRANT SELECT ON records, lumo_schema TO lead");
    const Record a = Sample("A");
    {
        PgStore station(as("station"));
        station.Put(Running(a));
        station.Put(a);
    }
    const OpenedRecords read = OpenRecords(as("lead"), {OpenFor::kRead, nullptr, "/nonexistent"});
    ASSERT_TRUE(read.store) << read.error;
    const auto rows = read.store->Find(All());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], a);
}

}  // namespace
}  // namespace lumo::records

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " PG_CLUSTER_SCRIPT\n";
        return 2;
    }
    using lumo::records::Cluster;
    using lumo::records::g_cluster;
    using lumo::records::g_script;
    g_script = argv[1];
    std::string pattern = (std::filesystem::temp_directory_path() / "lumo-pg-XXXXXX").string();
    g_cluster = mkdtemp(pattern.data());
    int status = Cluster("init");
    if (status == 0) status = Cluster("start");
    if (status != 0) {
        std::cout << "SKIPPED: no PostgreSQL server could be started (see above)\n";
        std::filesystem::remove_all(g_cluster);
        return 77;
    }
    const int result = RUN_ALL_TESTS();
    Cluster("stop");
    std::filesystem::remove_all(g_cluster);
    return result;
}
