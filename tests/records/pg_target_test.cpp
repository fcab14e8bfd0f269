// A PostgreSQL target by its database alone: every form a password can take stays out of the
// name, every spelling of one database gives one name, and the parse agrees with libpq's.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <string>

#include "records/pg_target.h"
#include "records/records_target.h"

namespace lumo::records {
namespace {

constexpr const char* kSecret = "s3cret";

struct Named {
    const char* target;
    const char* name;
};

// The targets people write, with a password in each place it can go.
const Named kNamed[] = {
    {"postgresql://line:s3cret@db.example/records", "postgresql://line@db.example:5432/records"},
    {"postgresql://line@db.example/records", "postgresql://line@db.example:5432/records"},
    {"postgresql://db/records?user=a&password=s3cret&application_name=x",
     "postgresql://a@db:5432/records"},
    // ?password= with a user part, and password= after sslpassword=.
    {"postgresql://line@host/db?sslmode=disable&password=s3cret", "postgresql://line@host:5432/db"},
    {"postgresql://line@db/records?sslpassword=k3y&password=s3cret",
     "postgresql://line@db:5432/records"},
    {"postgres://line:s3cret@DB.Example:05432/records", "postgresql://line@db.example:5432/records"},
    {"postgresql://line:s3cret@db:0000006543/records", "postgresql://line@db:6543/records"},
    {"postgresql://line:s3%40cr%2Fet@db/records", "postgresql://line@db:5432/records"},
    {"postgresql://line:s3cret@[::1]:6543/records", "postgresql://line@[::1]:6543/records"},
    {"postgresql://line:s3cret@a:6000,B/records", "postgresql://line@a:6000,b:5432/records"},
    {"postgresql://line:s3cret@a,b:6001/records", "postgresql://line@a:5432,b:6001/records"},
    {"host=a,b port=6001 user=line password=s3cret", "postgresql://line@a:6001,b:6001/line"},
    {"postgresql://line:s3cret@db", "postgresql://line@db:5432/line"},
    {"postgresql://x@db/r?user=line&password=s3cret&host=other&dbname=records",
     "postgresql://line@other:5432/records"},
    {"postgresql://line:s3cret@%2Fvar%2Frun%2Fpostgresql/records",
     "postgresql://line@%2Fvar%2Frun%2Fpostgresql:5432/records"},
    {"postgresql:///records?password=s3cret", "postgresql://:5432/records"},
    {"postgresql://li%20ne:s3cret@db/rec%2Fords", "postgresql://li%20ne@db:5432/rec%2Fords"},
    // Keyword/value connection strings.
    {"host=db.example port=5433 dbname=records user=line password=s3cret",
     "postgresql://line@db.example:5433/records"},
    {"  host = db  user='li ne' password='s3cret \\' x' sslpassword=k3y dbname=records",
     "postgresql://li%20ne@db:5432/records"},
    {"password=s3cret hostaddr=127.0.0.1 dbname=r", "postgresql://127.0.0.1:5432/r"},
    {"dbname=records password=s3cr\\ et host=db", "postgresql://db:5432/records"},
};

// Targets that cannot be read: refused without a word of what they hold.
const char* const kMalformed[] = {
    "postgresql://line:s3%zzcret@db/records",
    "postgresql://line@db/records?s3cret",
    "postgresql://line@db/records?password==s3cret",
    "postgresql://line@[::1/records?password=s3cret",
    "postgresql://line@db/records?s3cret=1",
    "host=db s3cret",
    "host=db password='s3cret",
    "host=db password=x s3cret=y",
    "postgresql://line@db:s3cret/records",
    "postgresql://line@db:65536/records?password=s3cret",
    "host=a,b,c port=1,2 password=s3cret",
};

TEST(PgTarget, OnlyHostPortDatabaseAndUserAreShown) {
    for (const Named& c : kNamed) {
        EXPECT_TRUE(IsPostgresTarget(c.target)) << c.target;
        EXPECT_EQ(KindOf(c.target), TargetKind::kPostgres) << c.target;
        const std::string shown = ShownTarget(c.target);
        EXPECT_EQ(shown, c.name) << c.target;
        EXPECT_EQ(shown.find(kSecret), std::string::npos) << c.target;
        EXPECT_EQ(shown.find("k3y"), std::string::npos) << c.target;
        // The name is itself a target, of the same database.
        EXPECT_EQ(ShownTarget(shown), shown) << c.target;
    }
}

TEST(PgTarget, AMalformedTargetIsNeitherShownNorQuoted) {
    for (const char* target : kMalformed) {
        EXPECT_EQ(KindOf(target), TargetKind::kPostgres) << target;
        std::string error;
        EXPECT_FALSE(ParsePgTarget(target, error)) << target;
        EXPECT_FALSE(error.empty()) << target;
        EXPECT_EQ(error.find("cret"), std::string::npos) << target << ": " << error;
        EXPECT_EQ(ShownTarget(target), kMalformedTarget) << target;
    }
}

TEST(PgTarget, EverySpellingOfOneDatabaseHasOneName) {
    const char* const same[] = {
        "postgresql://line@db.example/records",
        "postgres://line@db.example/records",
        "postgresql://line@db.example:5432/records",
        "postgresql://line:s3cret@DB.example/records?sslmode=require",
        "postgresql://db.example/records?sslmode=require&user=line",
        "postgresql://db.example/records?user=line&sslmode=require",
        "postgresql://db.example?dbname=records&user=line&port=5432",
        "host=db.example user=line dbname=records",
        "dbname=records port=5432 host=db.example user=line password=s3cret",
    };
    for (const char* target : same) EXPECT_EQ(ShownTarget(target), ShownTarget(same[0])) << target;
    const char* const other[] = {
        "postgresql://line@db.example:5433/records",
        "postgresql://viewer@db.example/records",
        "postgresql://line@db.example/records2",
        "postgresql://line@db2.example/records",
        "postgresql://line@db.example/Records",
    };
    for (const char* target : other) EXPECT_NE(ShownTarget(target), ShownTarget(same[0])) << target;
}

// The Windows build refuses a database target, and names it as everything else does.
TEST(PgTarget, TheJournalOnlyRefusalNamesTheDatabaseWithoutItsPassword) {
    for (const Named& c : kNamed) {
        const OpenedRecords opened = OpenJournalTarget(std::string(c.target));
        EXPECT_FALSE(opened.store);
        EXPECT_NE(opened.error.find(std::string("records target ") + c.name + ": this build keeps "
                                    "records in a .jsonl journal only"),
                  std::string::npos)
            << opened.error;
        EXPECT_EQ(opened.error.find(kSecret), std::string::npos) << opened.error;
    }
}

TEST(PgTarget, PathsAndNoneAreNotPostgres) {
    for (const char* target : {"/var/lib/records.db", "records.jsonl", "none", "a=b.db",
                               "C:\\records\\x=1.db", "postgresql:/x", "hostname=db"}) {
        EXPECT_FALSE(IsPostgresTarget(target)) << target;
        EXPECT_EQ(ShownTarget(target), target);
    }
}

// libpq's own reading of each target, brought to the same form: it must find the same host,
// port, database and user, and refuse what is refused here (but a port that is not a number,
// or a port for each of some hosts, which it finds only when it connects).
TEST(PgTarget, AgreesWithLibpq) {
    const auto libpq = [](const std::string& target) -> std::optional<std::map<std::string, std::string>> {
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(target.c_str(), &error);
        PQfreemem(error);
        if (!options) return std::nullopt;
        std::map<std::string, std::string> values;
        for (const PQconninfoOption* o = options; o->keyword; ++o)
            if (o->val) values[o->keyword] = o->val;
        PQconninfoFree(options);
        return values;
    };
    for (const Named& c : kNamed) {
        const auto theirs = libpq(c.target);
        ASSERT_TRUE(theirs) << c.target;
        const auto mine = libpq(ShownTarget(c.target));
        ASSERT_TRUE(mine) << c.target;
        const auto get = [](const std::map<std::string, std::string>& m, const char* key) {
            const auto found = m.find(key);
            return found == m.end() ? std::string() : found->second;
        };
        std::string host = get(*theirs, "host");
        if (host.empty()) host = get(*theirs, "hostaddr");
        if (!host.starts_with('/')) {
            for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(get(*mine, "host"), host) << c.target;
        std::string user = get(*theirs, "user");
        EXPECT_EQ(get(*mine, "user"), user) << c.target;
        const std::string dbname = get(*theirs, "dbname");
        EXPECT_EQ(get(*mine, "dbname"), dbname.empty() ? user : dbname) << c.target;
        EXPECT_EQ(get(*mine, "password"), "") << c.target;
        EXPECT_EQ(get(*mine, "sslpassword"), "") << c.target;
    }
    for (const char* target : kMalformed) {
        if (std::string(target).find("@db:s3cret") != std::string::npos) continue;
        if (std::string(target).find("@db:65536") != std::string::npos) continue;
        if (std::string(target).find("port=1,2") != std::string::npos) continue;
        EXPECT_FALSE(libpq(target)) << target;
    }
}

// A login the server turned away is a wrong target (exit 3 at start); one it could not take now,
// or that no server answered, is only away (records queued).
TEST(PgTarget, AServerThatTurnsALoginAwayIsToldFromOneThatIsAway) {
    const struct {
        const char* message;
        bool refused;
    } cases[] = {
        {"connection to server at \"db\" (10.0.0.5), port 5432 failed: FATAL:  password "
         "authentication failed for user \"line\"", true},
        {"FATAL:  database \"records\" does not exist", true},
        {"FATAL:  no pg_hba.conf entry for host \"10.0.0.9\", user \"line\"", true},
        {"FATAL:  the database system is starting up", false},
        {"FATAL:  the database system is shutting down", false},
        {"FATAL:  the database system is in recovery mode", false},
        {"FATAL:  sorry, too many clients already", false},
        {"connection to server at \"db\", port 5432 failed: Connection refused", false},
        {"could not translate host name \"db\" to address: Name or service not known", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PgServerRefused(c.message), c.refused) << c.message;
}

}  // namespace
}  // namespace lumo::records
