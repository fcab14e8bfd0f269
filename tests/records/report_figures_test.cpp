// A report's figures where stores could disagree: ties, running rows, a unit failed after it
// was updated, a journal's repeated and late lines, filters, a clock that went back. Each
// case's records go into SQLite and into a journal; both must give the figures the case
// expects, and the same as summing the records one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>

#include "records/journal_store.h"
#include "records/record_json.h"
#include "records/report/line_figures.h"
#include "records/report/report_html.h"
#include "stores/sql/sqlite_store.h"
#include "tests/records/record_fixture.h"

namespace lumo::records {
namespace {

using testing::Running;
using testing::Sample;
using testing::TempFolder;

Record At(std::string unit, std::string outcome, std::string started_at,
          std::string station = "line-3", std::string id = "") {
    Record r = Sample(std::move(unit), std::move(outcome), std::move(started_at));
    r.station = std::move(station);
    if (!id.empty()) r.id = std::move(id);
    return r;
}

std::string Id(int n) {  // a UUID whose order is n's
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

const StationFigures& Of(const LineFigures& f, const std::string& station) {
    const auto it = std::find_if(f.stations.begin(), f.stations.end(),
                                 [&](const auto& s) { return s.station == station; });
    if (it == f.stations.end()) throw std::runtime_error("no station " + station);
    return *it;
}

struct Case {
    const char* name;
    std::vector<Record> records;
    RecordFilter filter;
    std::function<void(const LineFigures&)> expect;
    std::vector<std::string> extra_journal_lines;  // written after the records' own lines
};

RecordFilter All() {
    RecordFilter f;
    f.limit = 0;
    return f;
}

RecordFilter Outcome(const char* outcome) {
    RecordFilter f = All();
    f.outcome = outcome;
    return f;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    // Two attempts of a unit started in the same millisecond: the lower ID is its first.
    cases.push_back({"tie", {At("U1", "failed", "2026-12-11T07:00:00.000Z", "line-3", Id(2)),
                             At("U1", "updated", "2026-12-11T07:00:00.000Z", "line-3", Id(1))},
                     All(), [](const LineFigures& f) {
                         EXPECT_EQ(f.all.first_pass, 1u);
                         EXPECT_EQ(f.all.units, 1u);
                         // ...and the higher ID its last: it failed, so the unit is to do.
                         ASSERT_EQ(f.actions.size(), 1u);
                         EXPECT_EQ(f.actions[0].reason, "timeout");
                     }, {}});
    // A running attempt counts as an attempt, but neither as a failure nor as the last word.
    cases.push_back({"running",
                     {At("U1", "failed", "2026-12-11T07:00:00.000Z"),
                      Running(At("U1", "updated", "2026-12-11T08:00:00.000Z"))},
                     All(), [](const LineFigures& f) {
                         EXPECT_EQ(f.all.attempts, 2u);
                         EXPECT_EQ(f.all.failed, 1u);
                         EXPECT_EQ(f.all.units_updated, 0u);
                         EXPECT_TRUE(f.actions.empty());
                         EXPECT_EQ(f.all.timed, 0u);
                     }, {}});
    // Updated, then failed at another station: to do again, on that station's count.
    cases.push_back({"failed after updated",
                     {At("U1", "updated", "2026-12-11T07:00:00.000Z", "line-1"),
                      At("U1", "failed", "2026-12-11T09:00:00.000Z", "line-2"),
                      At("U2", "failed", "2026-12-11T07:00:00.000Z", "line-1"),
                      At("U2", "updated", "2026-12-11T07:30:00.000Z", "line-1")},
                     All(), [](const LineFigures& f) {
                         EXPECT_EQ(f.all.units_updated, 2u);
                         EXPECT_EQ(f.all.first_pass, 1u);
                         ASSERT_EQ(f.actions.size(), 1u);
                         EXPECT_EQ(f.actions[0].unit, "U1");
                         EXPECT_EQ(Of(f, "line-2").not_updated, 1u);
                         EXPECT_EQ(Of(f, "line-1").not_updated, 0u);
                         EXPECT_EQ(Of(f, "line-1").first_pass, 1u);  // U1 there
                         EXPECT_EQ(f.hours.size(), 1u);
                         EXPECT_EQ(f.hours[0].updated, 2u);
                     }, {}});
    // Nearest rank over 20 update times of 1..20 s: the 10th and the 19th.
    {
        Case c{"nearest rank", {}, All(), [](const LineFigures& f) {
                   EXPECT_EQ(f.all.timed, 20u);
                   EXPECT_EQ(f.all.median_ms, 10000);
                   EXPECT_EQ(f.all.p95_ms, 19000);
                   EXPECT_EQ(f.times.size(), 20u);
                   EXPECT_EQ(f.times.front().second, 1);
               }, {}};
        for (int s = 20; s >= 1; --s) {
            Record r = At("U" + std::to_string(s), "updated", "2026-12-11T07:00:00.000Z");
            r.ended_at = "2026-12-11T07:00:" + std::string(s < 10 ? "0" : "") +
                         std::to_string(s) + ".000Z";
            c.records.push_back(r);
        }
        cases.push_back(std::move(c));
    }
    // A clock that went back gives no update time, and a failure's time is no update time.
    {
        Record back = At("U1", "updated", "2026-12-11T07:00:00.000Z");
        back.ended_at = "2026-12-11T06:59:00.000Z";
        cases.push_back({"clock went back",
                         {back, At("U2", "failed", "2026-12-11T07:00:00.000Z")},
                         All(), [](const LineFigures& f) {
                             EXPECT_EQ(f.all.timed, 0u);
                             EXPECT_FALSE(f.all.median_ms);
                             EXPECT_TRUE(f.times.empty());
                             EXPECT_EQ(f.all.units_updated, 1u);
                         }, {}});
    }
    // Filters sum only what matches; the outcome is the attempt's furthest.
    cases.push_back({"outcome filter",
                     {At("U1", "failed", "2026-12-11T07:00:00.000Z"),
                      At("U1", "updated", "2026-12-11T08:00:00.000Z"),
                      At("U2", "failed", "2026-12-12T07:00:00.000Z")},
                     Outcome("failed"), [](const LineFigures& f) {
                         EXPECT_EQ(f.records, 2u);
                         EXPECT_EQ(f.all.failed, 2u);
                         EXPECT_EQ(f.actions.size(), 2u);  // as far as the filter shows
                         EXPECT_EQ(f.days.size(), 2u);
                         EXPECT_EQ(f.first_started, "2026-12-11T07:00:00.000Z");
                         EXPECT_EQ(f.last_started, "2026-12-12T07:00:00.000Z");
                     }, {}});
    // A failure with no reason counts under its outcome.
    {
        Record busy = At("U1", "busy", "2026-12-11T07:00:00.000Z");
        busy.reason.reset();
        cases.push_back({"no reason", {busy}, All(), [](const LineFigures& f) {
                             ASSERT_EQ(f.reasons.size(), 1u);
                             EXPECT_EQ(f.reasons[0].reason, "busy");
                             EXPECT_EQ(f.actions.at(0).reason, "busy");
                         }, {}});
    }
    // A journal's record written again (an end twice, a late running line, a line that is no
    // record) still counts once, in its furthest state.
    {
        Record ended = At("U1", "updated", "2026-12-11T07:00:00.000Z");
        Record failed_again = ended;
        failed_again.outcome = "failed";
        failed_again.reason = "write-failed";
        cases.push_back({"journal repeats",
                         {ended},
                         All(),
                         [](const LineFigures& f) {
                             EXPECT_EQ(f.records, 1u);
                             EXPECT_EQ(f.all.units_updated, 1u);
                             EXPECT_EQ(f.all.failed, 0u);
                         },
                         {RecordJson(ended, true), RecordJson(failed_again, true),
                          RecordJson(Running(ended), true), "{\"not\":\"a record\"}"}});
    }
    cases.push_back({"empty", {}, All(), [](const LineFigures& f) {
                         EXPECT_EQ(f.records, 0u);
                         EXPECT_TRUE(f.stations.empty());
                         EXPECT_EQ(f.all, StationFigures{});
                     }, {}});
    return cases;
}

TEST(ReportFigures, SqliteAndJournalAgreeWithTheCaseAndWithSummingOneByOne) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        SqliteStore sqlite(dir / "r.db");
        {
            JournalStore journal(dir / "r.jsonl");
            for (const Record& r : c.records) {
                sqlite.Put(r);
                // As a station writes it: running first, then the end.
                if (r.outcome != "running") journal.Put(Running(r));
                journal.Put(r);
            }
        }
        {
            std::ofstream more(dir / "r.jsonl", std::ios::app);
            for (const std::string& line : c.extra_journal_lines) more << line << '\n';
        }
        LineTally tally;
        for (const Record& r : c.records)
            if (Matches(c.filter, r)) tally.Add(r);

        const LineFigures from_sqlite = sqlite.Figures(c.filter);
        JournalStore journal(dir / "r.jsonl");
        const LineFigures from_journal = journal.Figures(c.filter);
        c.expect(from_sqlite);
        EXPECT_EQ(from_sqlite, tally.Figures());
        EXPECT_EQ(from_journal, from_sqlite);
    }
}

TEST(ReportFigures, FloorIsTheBlocksAtOnePerTickAndThePauses) {
    EXPECT_EQ(FloorMs(0), 800);
    EXPECT_EQ(FloorMs(3584), 36640);
}

// Names come from the stations: one that looks like markup stays text, in the tables and in
// the charts' data, and cannot end the data's script element.
TEST(ReportHtml, NamesAreTextNotMarkup) {
    LineTally tally;
    const std::string evil = "</script><script>alert(1)</script><b>&";
    Record r = At("U<1>", "failed", "2026-12-11T07:00:00.000Z", evil);
    r.reason = evil;
    tally.Add(r);
    tally.Add(At("U2", "updated", "2026-12-11T08:00:00.000Z", evil));
    std::ostringstream out;
    WriteReport(out, tally.Figures(), {"postgresql://line@db/records", {{"--station", evil}},
                                       "2026-12-11T09:00:00.000Z", "1.2.3"});
    const std::string html = out.str();
    EXPECT_EQ(html.find("alert(1)</script>"), std::string::npos);
    EXPECT_EQ(html.find("<b>&"), std::string::npos);
    std::size_t scripts = 0;
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
        ++scripts;
    EXPECT_EQ(scripts, 3u);  // the charts' numbers, the library and the drawing
    EXPECT_NE(html.find("&lt;/script&gt;&lt;script&gt;alert(1)"), std::string::npos);
    EXPECT_NE(html.find("U&lt;1&gt;"), std::string::npos);
}

// Labels are cut from the records' times, which a SQL store of older records may hold as any
// text: they stay text in the tables, cannot open a comment, and cannot end the data's script
// element. Only the page's own scripts may run, by their hashes.
TEST(ReportHtml, LabelsAreTextAndOnlyThePagesOwnScriptsRun) {
    LineFigures f;
    f.records = 3;
    f.first_started = "<b>BOLD-INJECT</b>2026-12-13T10:00:00Z";
    f.last_started = "<!--xxxxxxxx";
    f.all.attempts = 3;
    f.stations.push_back({});
    f.stations.back().station = "line-1";
    f.stations.back().attempts = 3;
    for (const std::string label : {"<b>BOLD-IN", "<!--xxxxxxxx", "</script><script>x()</script>"}) {
        f.hours.push_back({label, "line-1", 1});
        f.days.push_back({label, "line-1", 1, 1});
        f.actions.push_back({"U1", std::nullopt, std::nullopt, "line-1", label, "${alert(1)}"});
    }
    std::ostringstream out;
    WriteReport(out, f, {"line.db", {}, "2026-12-13T11:00:00.000Z", "1.2.3"});
    const std::string html = out.str();
    for (const char* raw : {"<b>BOLD", "<!--", "x()</script>"})
        EXPECT_EQ(html.find(raw), std::string::npos) << raw;
    EXPECT_NE(html.find("<th scope=\"row\">&lt;b&gt;BOLD-IN</th>"), std::string::npos);
    EXPECT_NE(html.find("<th scope=\"row\">&lt;!--xxxxxxxx</th>"), std::string::npos);

    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const auto data = html.find(open) + open.size();
    ASSERT_NE(data, std::string::npos + open.size());
    const std::string json = html.substr(data, html.find("</script>", data) - data);
    EXPECT_EQ(json.find('<'), std::string::npos) << json;
    EXPECT_NE(json.find("\\u003cb\\u003eBOLD-IN"), std::string::npos) << json;

    std::size_t scripts = 0;
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
        ++scripts;
    EXPECT_EQ(scripts, 3u);  // the charts' numbers, the library and the drawing
    const auto policy = html.find("script-src ");
    ASSERT_NE(policy, std::string::npos);
    const std::string sources = html.substr(policy, html.find(';', policy) - policy);
    EXPECT_EQ(sources.find("unsafe"), std::string::npos) << sources;
    std::size_t hashes = 0;
    for (auto at = sources.find("'sha256-"); at != std::string::npos;
         at = sources.find("'sha256-", at + 1)) {
        ++hashes;
        EXPECT_EQ(sources.substr(at + 8 + 43, 2), "='") << sources;  // 32 bytes in base64
    }
    EXPECT_EQ(hashes, 2u) << sources;
}

// A long action list is cut to its first rows, the longest waiting, and the page gives the
// count of the rest and the command that lists them all, quoted for a shell and escaped.
TEST(ReportHtml, TheActionListStopsAtItsCapWithTheCommandForTheRest) {
    const auto page = [](std::size_t actions) {
        LineFigures f;
        f.records = actions;
        for (std::size_t i = 0; i < actions; ++i) {
            char unit[16], started[32];
            std::snprintf(unit, sizeof unit, "U%05zu", i);
            std::snprintf(started, sizeof started, "2026-12-11T07:%02zu:%02zu.000Z", i / 60 % 60,
                          i % 60);
            f.actions.push_back({unit, std::nullopt, std::nullopt, "line-1", started, "timeout"});
        }
        std::ostringstream out;
        WriteReport(out, f, {"/srv/line's <records>.db", {{"--station", "line 1"}, {"--since",
                             "2026-12-11T00:00:00.000Z"}}, "2026-12-13T11:00:00.000Z", "1.2.3"});
        return out.str();
    };
    const auto rows = [](const std::string& html) {
        const auto begin = html.find("<table id=\"table-actions\">");
        const auto end = html.find("</table>", begin);
        std::size_t n = 0;
        for (auto at = html.find("<tr><th scope=\"row\">U", begin); at < end;
             at = html.find("<tr><th scope=\"row\">U", at + 1))
            ++n;
        return n;
    };
    const std::string small = page(1000), large = page(1234);
    EXPECT_EQ(rows(small), 1000u);
    EXPECT_EQ(small.find("actions-command"), std::string::npos);
    EXPECT_EQ(rows(large), 1000u);
    EXPECT_NE(large.find("have not been updated since: 1234."), std::string::npos);
    EXPECT_NE(large.find("U00999</th>"), std::string::npos);
    EXPECT_EQ(large.find("U01000</th>"), std::string::npos);
    EXPECT_NE(large.find("234 more are not"), std::string::npos);
    // As a shell reads it: lumo-flash records --records '/srv/line'\''s <records>.db' ...
    EXPECT_NE(large.find("<code>lumo-flash records --records &#39;/srv/line&#39;\\&#39;&#39;s "
                         "&lt;records&gt;.db&#39; --station &#39;line 1&#39; --since "
                         "2026-12-11T00:00:00.000Z --not-updated --limit 0</code>"),
              std::string::npos);
}

// A long period of many stations: the hourly and daily rows become days, weeks or months, as
// few as keep the tables small, and the page stays under a megabyte; the sums carry over.
TEST(ReportHtml, ALongPeriodOfManyStationsHasRowsOfDaysWeeksOrMonths) {
    struct Case {
        int days;
        int stations;
        const char* hourly;  // the hourly table's heading word
        const char* daily;
        const char* first_row;  // of the yield table
    };
    const Case cases[] = {
        {2, 3, "hour", "day", "2024-01-01"},
        {200, 3, "day", "day", "2024-01-01"},
        {365, 20, "week", "week", "2024-01-01"},  // a Monday
        {1095, 50, "month", "month", "2024-01"},
    };
    for (const Case& c : cases) {
        LineFigures f;
        const auto day_of = [](int d) {
            return FormatUtc(std::chrono::system_clock::time_point(
                                 std::chrono::milliseconds((19723LL + d) * 86400000)))
                .substr(0, 10);  // day 0: 2024-01-01
        };
        f.first_started = day_of(0) + "T06:00:00.000Z";
        f.last_started = day_of(c.days - 1) + "T21:00:00.000Z";
        for (int s = 0; s < c.stations; ++s) {
            StationFigures station;
            station.station = "line-" + std::to_string(100 + s);
            f.stations.push_back(station);
        }
        for (int d = 0; d < c.days; ++d) {
            for (int h = 6; h < 22; ++h) {
                for (int s = 0; s < c.stations; ++s) {
                    f.hours.push_back({day_of(d) + "T" + (h < 10 ? "0" : "") + std::to_string(h),
                                       f.stations[s].station, 2});
                }
            }
            for (int s = 0; s < c.stations; ++s) {
                f.days.push_back({day_of(d), f.stations[s].station, 4, 3});
            }
        }
        std::sort(f.hours.begin(), f.hours.end(), [](const auto& a, const auto& b) {
            return std::tie(a.hour, a.station) < std::tie(b.hour, b.station);
        });
        f.records = std::size_t(c.days) * c.stations * 4;
        std::ostringstream out;
        WriteReport(out, f, {"line.db", {}, "2026-12-13T11:00:00.000Z", "1.2.3"});
        const std::string html = out.str();
        const std::string what = std::to_string(c.days) + " days, " +
                                 std::to_string(c.stations) + " stations";
        EXPECT_LT(html.size(), 1024u * 1024) << what;
        EXPECT_NE(html.find(std::string("<h2>Units updated per ") + c.hourly + "</h2>"),
                  std::string::npos)
            << what;
        EXPECT_NE(html.find(std::string("First-pass yield per station per ") + c.daily + "</h2>"),
                  std::string::npos)
            << what;
        const auto yield = html.find("<table id=\"table-yield\">");
        EXPECT_NE(html.find(std::string("<tr><th scope=\"row\">") + c.first_row + "</th><td>" +
                                f.stations[0].station + "</td>",
                            yield),
                  std::string::npos)
            << what;
        // Every update is still counted: the hourly table's last column sums to them all.
        std::size_t total = 0;
        const auto hourly = html.find("<table id=\"table-hourly\"");
        const auto hourly_end = html.find("</table>", hourly);
        for (auto row = html.find("</tr>", html.find("<tbody>", hourly)); row < hourly_end;
             row = html.find("</tr>", row + 1)) {
            const auto cell = html.rfind("<td>", row);
            total += std::stoul(html.substr(cell + 4, html.find("</td>", cell) - cell - 4));
        }
        EXPECT_EQ(total, std::size_t(c.days) * 16 * c.stations * 2) << what;
    }
}

// Same figures and cover, same bytes, but for the made-at line.
TEST(ReportHtml, OnlyTheMadeAtLineDiffers) {
    LineTally tally;
    tally.Add(At("U1", "updated", "2026-12-11T07:00:00.000Z"));
    tally.Add(At("U2", "failed", "2026-12-11T09:00:00.000Z", "line-1"));
    const auto write = [&](const char* made_at) {
        std::ostringstream out;
        WriteReport(out, tally.Figures(), {"line.db", {}, made_at, "1.2.3"});
        return out.str();
    };
    const std::string a = write("2026-12-11T10:00:00.000Z"), b = write("2026-12-12T11:30:00.000Z");
    std::istringstream la(a), lb(b);
    std::string x, y;
    std::vector<std::string> differ;
    while (std::getline(la, x) && std::getline(lb, y))
        if (x != y) differ.push_back(x);
    ASSERT_EQ(differ.size(), 1u);
    EXPECT_NE(differ[0].find("made-at"), std::string::npos);
}

}  // namespace
}  // namespace lumo::records
