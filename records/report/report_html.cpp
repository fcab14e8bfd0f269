/*
 * Writes one self-contained HTML page from LineFigures. A Writer first picks how much time a row
 * of the hourly and daily tables covers, so that rows times stations stay near kMostCells. It then
 * regroups a copy of the figures into those rows. Write emits the head, the sections in a fixed
 * order and the cover. Each charted section writes its table and appends its chart numbers to
 * data_, which Data writes as one JSON element before the two scripts that draw from it.
 */
#include "records/report/report_html.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <ostream>
#include <set>

#include "records/json_line.h"
#include "records/report/chart_library.h"
#include "records/report/html_text.h"
#include "records/sha256.h"
#include "records/utc_time.h"

namespace lumo::records {

namespace {

// The action list shows so many units at most, the longest waiting first, and gives the
// command that lists them all: the file stays small at any size of line.
constexpr std::size_t kMostActions = 1000;

// More hours than this (three months) and the hourly chart keeps only the hours with updates,
// so that a report over a long period stays readable and small.
constexpr std::size_t kMostHours = 24 * 92;

// The hourly and the daily tables hold at most about so many cells (rows times stations):
// beyond it, their rows are days, weeks or months instead, so that a report of a hundred
// stations over years stays a file of well under a megabyte.
constexpr std::size_t kMostCells = 4000;

// What a row of the hourly or the daily table covers.
enum class Span { kHour, kDay, kWeek, kMonth };

// Used in headings and captions; the last return covers a value outside the four.
const char* SpanWord(Span span) {
    switch (span) {
        case Span::kHour: return "hour";
        case Span::kDay: return "day";
        case Span::kWeek: return "week";
        case Span::kMonth: return "month";
    }
    return "";
}

// The row of `time` ("2026-12-11T07" or "2026-12-11"): its day, the Monday its week begins
// on, or its month ("2026-12").
std::string RowOf(const std::string& time, Span span) {
    // Texts shorter than a day come back unchanged, and hour rows keep their full hour.
    if (span == Span::kHour || time.size() < 10) return time;
    if (span == Span::kDay) return time.substr(0, 10);
    if (span == Span::kMonth) return time.substr(0, 7);
    // The week is found through milliseconds since 1970; a day that does not parse falls back to
    // the day itself.
    const auto ms = ParseUtcMs(time.substr(0, 10) + "T00:00:00.000Z");
    if (!ms) return time.substr(0, 10);
    constexpr std::int64_t kDayMs = 86400000;
    const std::int64_t day = *ms / kDayMs;
    // Example: day 0 is 1970-01-01 and (0 + 3) % 7 is 3, so its week begins on day -3, 1969-12-29;
    // day 4 gives 0 and is its own Monday.
    const std::int64_t monday = day - (day + 3) % 7;  // 1970-01-01 was a Thursday
    const std::chrono::milliseconds since_1970(monday * kDayMs);
    return FormatUtc(std::chrono::system_clock::time_point(since_1970)).substr(0, 10);
}

// The finest span, from `finest` on, whose rows times `stations` stay within kMostCells.
template <typename Item>
Span SpanFor(const std::vector<Item>& items, const std::string Item::*time, Span finest,
             std::size_t rows_at_finest, std::size_t stations) {
    // At least one station counts, so a report without stations still keeps the bound. Example: 30
    // stations and 200 hours make 6000 cells, too many; if those hours fall on 9 days, 270 cells
    // fit and the rows are days.
    stations = std::max<std::size_t>(stations, 1);
    if (rows_at_finest * stations <= kMostCells) return finest;
    for (Span span : {Span::kDay, Span::kWeek}) {
        // Only spans coarser than finest are tried, by the enum's order; month is taken last even
        // if it still exceeds the bound.
        if (span <= finest) continue;
        std::set<std::string> rows;
        for (const Item& item : items) rows.insert(RowOf(item.*time, span));
        if (rows.size() * stations <= kMostCells) return span;
    }
    return Span::kMonth;
}

// The number of rows the daily table would have per day, counted across all stations.
std::size_t DistinctDays(const LineFigures& f) {
    std::set<std::string_view> days;
    for (const DayYield& d : f.days) days.insert(d.day);
    return days.size();
}

// The figures with their hourly counts and daily yields summed into rows of `hours` and
// `days`; unchanged where those are hours and days. A week's or a month's units are the sum
// of its days' (a unit attempted on two days counts twice, as each day counts it).
LineFigures InRows(LineFigures f, Span hours, Span days) {
    // The map sorts rows by label, then station. Day, week and month labels all sort in time
    // order, the same order CompleteFigures gives.
    if (hours != Span::kHour) {
        std::map<std::pair<std::string, std::string>, std::size_t> summed;
        for (const HourCount& h : f.hours) summed[{RowOf(h.hour, hours), h.station}] += h.updated;
        f.hours.clear();
        for (const auto& [key, updated] : summed) {
            f.hours.push_back({key.first, key.second, updated});
        }
    }
    if (days != Span::kDay) {
        std::map<std::pair<std::string, std::string>, DayYield> summed;
        for (const DayYield& d : f.days) {
            DayYield& row = summed[{RowOf(d.day, days), d.station}];
            row.day = RowOf(d.day, days);
            row.station = d.station;
            row.units += d.units;
            row.first_pass += d.first_pass;
        }
        f.days.clear();
        for (auto& [key, row] : summed) f.days.push_back(std::move(row));
    }
    return f;
}


// A JSON string that can stand inside a <script> element: neither "</script" nor "<!--" can
// appear in it, nor anything else the HTML parser reads there.
std::string Json(std::string_view text) {
    std::string quoted = JsonString(text), out;
    for (const char c : quoted) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}


// A word for a POSIX shell: as it is when it cannot be misread, else in single quotes.
std::string ShellWord(std::string_view text) {
    // Empty text is quoted as two quotes, so it still stays one argument.
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_-./:@=+,%") == std::string_view::npos;
    if (plain) return std::string(text);
    std::string out = "'";
    // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Fixed-point text, whatever the locale.
std::string Fixed(double value, int decimals) {
    // std::to_chars ignores the locale, so the decimal point is a dot; a value too long for 64
    // characters gives "?".
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(buffer.data(), end) : std::string("?");
}

std::string Percent(std::size_t part, std::size_t whole) {
    // Example: 3 of 8 gives "37.5 %"; a whole of zero gives a dash instead of dividing.
    return whole ? Fixed(100.0 * double(part) / double(whole), 1) + " %" : "–";
}

std::string Seconds(const std::optional<std::int64_t>& ms) {
    return ms ? Fixed(double(*ms) / 1000.0, 1) + " s" : "–";
}

std::string Count(std::size_t n) { return std::to_string(n); }

// "2026-12-11T07:01:02.345Z" as "2026-12-11 07:01:02 UTC".
std::string When(const std::string& time) {
    // Texts too short to hold a date and a time are shown as they are; milliseconds are dropped.
    if (time.size() < 19) return time;
    return time.substr(0, 10) + " " + time.substr(11, 8) + " UTC";
}

// Every hour from the first record's to the last's, as "2026-12-11T07"; only the hours with
// updates when that would be too many.
std::vector<std::string> Hours(const LineFigures& f, Span span = Span::kHour) {
    std::vector<std::string> hours;
    const auto first = ParseUtcMs(f.first_started), last = ParseUtcMs(f.last_started);
    // Every hour is listed, those without updates too, so the chart shows them as zero bars. The
    // span is checked before the loop, so a long period never builds a long list. Example: first
    // 07:40 and last 09:05 give 07, 08 and 09.
    if (span == Span::kHour && first && last && *last >= *first &&
        std::size_t((*last - *first) / 3600000) < kMostHours) {
        const std::int64_t hour = 3600000;
        for (std::int64_t t = *first - *first % hour; t <= *last; t += hour) {
            hours.push_back(FormatUtc(std::chrono::system_clock::time_point(
                                          std::chrono::milliseconds(t)))
                                .substr(0, 13));
        }
    } else {
        // f.hours is sorted by hour, then station, so comparing with the last entry keeps each
        // hour once; with a coarser span these are the regrouped rows.
        for (const HourCount& h : f.hours)
            if (hours.empty() || hours.back() != h.hour) hours.push_back(h.hour);
    }
    return hours;
}

std::string HourLabel(const std::string& hour) {  // "2026-12-11T07" as "2026-12-11 07:00"
    // Day, week and month rows are not 13 characters long and keep their text.
    return hour.size() == 13 ? hour.substr(0, 10) + " " + hour.substr(11) + ":00" : hour;
}

// A JSON array of numbers, or null where there is none.
template <typename T>
std::string Numbers(const std::vector<std::optional<T>>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += i ? "," : "";
        // A missing value becomes null, which the chart leaves empty; floating values keep two
        // decimals.
        if (!values[i]) {
            out += "null";
        } else if constexpr (std::is_floating_point_v<T>) {
            out += Fixed(*values[i], 2);
        } else {
            out += std::to_string(*values[i]);
        }
    }
    return out + "]";
}

std::string Strings(const std::vector<std::string>& values) {
    std::string out = "[";
    // Each string goes through Json, so labels taken from records can stand inside the script
    // element.
    for (std::size_t i = 0; i < values.size(); ++i) out.append(i ? "," : "").append(Json(values[i]));
    return out + "]";
}

class Writer {
  public:
    Writer(std::ostream& out, const LineFigures& f, const ReportCover& cover)
        : out_(out),
          hour_span_(SpanFor(f.hours, &HourCount::hour, Span::kHour, Hours(f).size(),
                             f.stations.size())),
          day_span_(SpanFor(f.days, &DayYield::day, Span::kDay, DistinctDays(f),
                            f.stations.size())),
          shown_(InRows(f, hour_span_, day_span_)),
          f_(shown_),
          cover_(cover) {
        // Stations come in name order. A station's place in names_ is its series in the JSON, its
        // colour in the script and its column in every table.
        for (const StationFigures& s : f.stations) {
            index_.emplace(s.station, names_.size());
            names_.push_back(s.station);
        }
    }

    void Write() {
        // Data and Scripts come after every section: each section appends to data_, and the
        // drawing script reads the data element, which must already be in the page when the script
        // runs.
        Head();
        out_ << "<body>\n<header>\n<h1>Orvel-M8 firmware updates</h1>\n<p class=\"period\">"
             << Html(Period()) << "</p>\n</header>\n<main>\n";
        Headline();
        Hourly();
        Yield();
        Reasons();
        Times();
        Actions();
        Cover();
        out_ << "</main>\n";
        Data();
        Scripts();
        out_ << "</body>\n</html>\n";
    }

  private:
    // An unknown station maps to names_.size(), one past the end, and callers skip it.
    std::size_t StationIndex(const std::string& name) const {
        const auto it = index_.find(name);
        return it == index_.end() ? names_.size() : it->second;
    }

    std::string Period() const {
        // Example: one station and 12 records end in "1 station · 12 attempts".
        if (!f_.records) return "No records match.";
        return When(f_.first_started) + " to " + When(f_.last_started) + " · " +
               Count(names_.size()) + (names_.size() == 1 ? " station · " : " stations · ") +
               Count(f_.records) + (f_.records == 1 ? " attempt" : " attempts");
    }

    void Head() {
        // The hashes come from the same texts Scripts writes. A browser that enforces the policy
        // runs an inline script only if its text hashes to one of them, so any change to either
        // text, even its framing newlines, must go through LibraryScript or DrawScript.
        out_ << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                // Nothing from anywhere else, ever: the file is read where no network is. Of
                // the scripts, only the page's own two run, known by their hashes.
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                "script-src "
             << ScriptHashes()
             << "; style-src 'unsafe-inline'; img-src data:\">\n"
                "<title>Orvel-M8 firmware updates: "
             << Html(f_.records ? f_.first_started.substr(0, 10) + " to " +
                                      f_.last_started.substr(0, 10)
                                : std::string("no records"))
             << "</title>\n<style>\n" << kStyle << "</style>\n</head>\n";
    }

    void Headline() {
        // The cards show the all-stations figures; a dash stands for a percent or time that cannot
        // be given.
        const StationFigures& a = f_.all;
        out_ << "<section id=\"headline\">\n<h2>Headline figures</h2>\n<div class=\"cards\">\n";
        const auto card = [&](const std::string& value, const char* what) {
            out_ << "<div class=\"card\"><b>" << Html(value) << "</b><span>" << what
                 << "</span></div>\n";
        };
        card(Count(a.units_updated), "units updated");
        card(Percent(a.first_pass, a.units), "first-pass yield");
        card(Count(a.failed), "failed attempts");
        card(Count(a.not_updated), "units not updated");
        card(Seconds(a.median_ms), "median update time");
        card(Seconds(a.p95_ms), "95th percentile update time");
        out_ << "</div>\n<table id=\"table-headline\">\n<caption>Per station and in all over the "
                "period. First-pass yield: units whose first attempt at the station updated "
                "them, over the units attempted there. Units not updated: units whose last "
                "attempt, at that station, did not update them. Update times of the attempts "
                "that updated a unit.</caption>\n<thead><tr><th scope=\"col\">Station</th>"
                "<th scope=\"col\">Units updated</th><th scope=\"col\">Units attempted</th>"
                "<th scope=\"col\">First-pass yield</th><th scope=\"col\">Failed attempts</th>"
                "<th scope=\"col\">Units not updated</th><th scope=\"col\">Median update time</th>"
                "<th scope=\"col\">95th percentile</th><th scope=\"col\">Attempts</th>"
                "</tr></thead>\n<tbody>\n";
        // The station name is escaped here because HeadlineRow writes the name as given; the total
        // row's name is fixed text.
        for (const StationFigures& s : f_.stations) HeadlineRow(s, Html(s.station), false);
        HeadlineRow(a, "All stations", true);
        out_ << "</tbody>\n</table>\n</section>\n";
    }

    void HeadlineRow(const StationFigures& s, const std::string& name, bool total) {
        out_ << (total ? "<tr class=\"total\">" : "<tr>") << "<th scope=\"row\">" << name
             << "</th><td>" << s.units_updated << "</td><td>" << s.units << "</td><td>"
             << Percent(s.first_pass, s.units) << "</td><td>" << s.failed << "</td><td>"
             << s.not_updated << "</td><td>" << Seconds(s.median_ms) << "</td><td>"
             << Seconds(s.p95_ms) << "</td><td>" << s.attempts << "</td></tr>\n";
    }

    // first is written as given, so callers pass fixed text or text already escaped.
    void StationHeads(const char* first, bool total) {
        out_ << "<thead><tr><th scope=\"col\">" << first << "</th>";
        for (const std::string& name : names_) out_ << "<th scope=\"col\">" << Html(name) << "</th>";
        if (total) out_ << "<th scope=\"col\">All</th>";
        out_ << "</tr></thead>\n";
    }

    void Hourly() {
        const std::vector<std::string> hours = Hours(f_, hour_span_);
        // A row per hour (or day, week, month), a count per station in it.
        std::map<std::string_view, std::size_t> row_of;
        // The view points into hours, which outlives the map. row_of.size() is read before the
        // entry is added, so rows are numbered 0, 1, 2 in label order.
        for (const std::string& h : hours) row_of.emplace(h, row_of.size());
        // Cells start at 0, so an hour or station without updates shows zero; counts for labels or
        // stations not in the lists are dropped.
        std::vector<std::vector<std::size_t>> counts(hours.size(),
                                                     std::vector<std::size_t>(names_.size()));
        for (const HourCount& h : f_.hours) {
            const auto row = row_of.find(h.hour);
            const std::size_t s = StationIndex(h.station);
            if (row != row_of.end() && s < names_.size()) counts[row->second][s] = h.updated;
        }
        std::string series = "[";
        for (std::size_t s = 0; s < names_.size(); ++s) {
            std::vector<std::optional<std::size_t>> values;
            // Every value is set, so the hourly series hold no null.
            for (const auto& row : counts) values.emplace_back(row[s]);
            series.append(s ? "," : "").append(Numbers(values));
        }
        // Short labels under the bars ("12-11 07h"); the table has the full hour.
        std::vector<std::string> labels;
        for (const std::string& h : hours)
            labels.push_back(h.size() == 13 ? h.substr(5, 5) + " " + h.substr(11) + "h" : h);
        // Each part starts with a comma because Data writes "stations" first. It is appended
        // before the empty check, so the script always finds data.hourly.
        data_.append(",\"hourly\":{\"labels\":").append(Strings(labels)).append(",\"series\":").append(series).append("]}");

        const std::string per = SpanWord(hour_span_);
        out_ << "<section id=\"hourly\" class=\"page\">\n<h2>Units updated per " << per
             << "</h2>\n";
        if (hours.empty()) {
            out_ << "<p class=\"empty\">No records match.</p>\n</section>\n";
            return;
        }
        out_ << "<div class=\"chart wide\"><canvas id=\"chart-hourly\" role=\"img\" "
                "aria-label=\"Units updated per "
             << per
             << " and station, stacked; the numbers are in the table below\"></canvas></div>\n"
                "<table id=\"table-hourly\" class=\"compact\">\n<caption>Updates that started "
                "in each "
             << per << " (UTC" << (hour_span_ == Span::kWeek ? ", from Monday" : "")
             << "), per station"
             << (hour_span_ == Span::kHour ? "" : ": the period is too long for a row per hour")
             << ".</caption>\n";
        // Capitalises the span word for the column head: "hour" becomes "Hour (UTC)".
        const std::string head = std::string(1, char(std::toupper(per[0]))) + per.substr(1);
        StationHeads(Html(head + " (UTC)").c_str(), true);
        out_ << "<tbody>\n";
        for (std::size_t i = 0; i < hours.size(); ++i) {
            out_ << "<tr><th scope=\"row\">" << Html(HourLabel(hours[i])) << "</th>";
            std::size_t total = 0;
            for (const std::size_t n : counts[i]) {
                out_ << "<td>" << n << "</td>";
                total += n;
            }
            out_ << "<td>" << total << "</td></tr>\n";
        }
        out_ << "</tbody>\n</table>\n</section>\n";
    }

    void Yield() {
        // One pass over the days (sorted by day, then station): each fills its station's
        // place of its day.
        std::vector<std::string> days;
        std::vector<std::vector<std::optional<double>>> values(names_.size());
        for (const DayYield& d : f_.days) {
            // A new day adds an empty slot for every station. A station with no units that day
            // keeps null there, and its bar is left out. Example: 7 first passes of 8 units give
            // 87.5.
            if (days.empty() || days.back() != d.day) {
                days.push_back(d.day);
                for (auto& station : values) station.emplace_back();
            }
            const std::size_t s = StationIndex(d.station);
            if (s < names_.size() && d.units)
                values[s].back() = 100.0 * double(d.first_pass) / double(d.units);
        }
        std::string series = "[";
        for (std::size_t s = 0; s < names_.size(); ++s)
            series.append(s ? "," : "").append(Numbers(values[s]));
        data_.append(",\"yield\":{\"labels\":").append(Strings(days)).append(",\"series\":").append(series).append("]}");

        const std::string per = SpanWord(day_span_);
        out_ << "<section id=\"yield\" class=\"page\">\n<h2>First-pass yield per station per "
             << per << "</h2>\n";
        if (days.empty()) {
            out_ << "<p class=\"empty\">No records match.</p>\n</section>\n";
            return;
        }
        out_ << "<div class=\"chart\"><canvas id=\"chart-yield\" role=\"img\" "
                "aria-label=\"First-pass yield per station per "
             << per
             << "; the numbers are in the table below\"></canvas></div>\n<table "
                "id=\"table-yield\">\n<caption>"
             << (day_span_ == Span::kDay
                     ? "Units attempted at the station that day (UTC), and those whose first "
                       "attempt there that day updated them."
                     : "The period is too long for a row per day: the days of each "
                       "row summed (UTC" +
                           std::string(day_span_ == Span::kWeek ? ", weeks from Monday" : "") +
                           "). Units attempted at the station each day, and those whose first "
                           "attempt there that day updated them.")
             << "</caption>\n<thead><tr><th scope=\"col\">"
             << (day_span_ == Span::kDay ? "Day" : day_span_ == Span::kWeek ? "Week" : "Month")
             << "</th><th scope=\"col\">Station</th><th scope=\"col\">Units</th><th "
                "scope=\"col\">First "
                "pass</th><th scope=\"col\">First-pass yield</th></tr></thead>\n<tbody>\n";
        // The rows are the regrouped days, already in day, then station order.
        for (const DayYield& d : f_.days) {
            out_ << "<tr><th scope=\"row\">" << Html(d.day) << "</th><td>" << Html(d.station)
                 << "</td><td>" << d.units << "</td><td>" << d.first_pass << "</td><td>"
                 << Percent(d.first_pass, d.units) << "</td></tr>\n";
        }
        out_ << "</tbody>\n</table>\n</section>\n";
    }

    void Reasons() {
        std::set<std::string> reason_set;
        for (const ReasonCount& r : f_.reasons) reason_set.insert(r.reason);
        // The commonest reason first, then by name.
        std::map<std::string, std::vector<std::size_t>> counts;
        std::map<std::string, std::size_t> totals;
        // Every reason gets a zero for each station, so a missing pair shows 0.
        for (const std::string& r : reason_set) counts[r].assign(names_.size(), 0);
        for (const ReasonCount& r : f_.reasons) {
            if (const std::size_t s = StationIndex(r.station); s < names_.size()) {
                counts[r.reason][s] = r.attempts;
                totals[r.reason] += r.attempts;
            }
        }
        std::vector<std::string> reasons(reason_set.begin(), reason_set.end());
        // reasons starts in name order from the set, and the stable sort keeps that order among
        // equal totals.
        std::stable_sort(reasons.begin(), reasons.end(), [&](const auto& a, const auto& b) {
            return totals[a] > totals[b];
        });
        std::string series = "[";
        for (std::size_t s = 0; s < names_.size(); ++s) {
            std::vector<std::optional<std::size_t>> values;
            for (const std::string& r : reasons) values.emplace_back(counts[r][s]);
            series.append(s ? "," : "").append(Numbers(values));
        }
        data_.append(",\"reasons\":{\"labels\":").append(Strings(reasons)).append(",\"series\":").append(series).append("]}");

        out_ << "<section id=\"reasons\" class=\"page\">\n<h2>Failures by reason</h2>\n";
        if (reasons.empty()) {
            out_ << "<p class=\"none\">No attempt failed.</p>\n</section>\n";
            return;
        }
        out_ << "<div class=\"chart\"><canvas id=\"chart-reasons\" role=\"img\" aria-label=\""
                "Failed attempts by reason, stacked by station; the numbers are in the table "
                "below\"></canvas></div>\n<table id=\"table-reasons\">\n<caption>Attempts that "
                "ended without updating the unit, by reason (or by outcome where there is no "
                "reason).</caption>\n";
        StationHeads("Reason", true);
        out_ << "<tbody>\n";
        std::vector<std::size_t> column(names_.size(), 0);
        for (const std::string& r : reasons) {
            out_ << "<tr><th scope=\"row\">" << Html(r) << "</th>";
            for (std::size_t s = 0; s < names_.size(); ++s) {
                out_ << "<td>" << counts[r][s] << "</td>";
                column[s] += counts[r][s];
            }
            out_ << "<td>" << totals[r] << "</td></tr>\n";
        }
        // The totals row sums the columns, so only counts at known stations are included.
        out_ << "<tr class=\"total\"><th scope=\"row\">All reasons</th>";
        std::size_t all = 0;
        for (const std::size_t n : column) {
            out_ << "<td>" << n << "</td>";
            all += n;
        }
        out_ << "<td>" << all << "</td></tr>\n</tbody>\n</table>\n</section>\n";
    }

    void Times() {
        // The pointers refer into f_.times, which lives as long as the writer.
        std::map<std::pair<std::string, std::uint64_t>, std::vector<const TimeCount*>> images;
        for (const TimeCount& t : f_.times) images[{t.image, t.blocks}].push_back(&t);
        out_ << "<section id=\"times\" class=\"page\">\n<h2>Update time per image against its "
                "floor</h2>\n<p>How long the updates that worked took, from the start report "
                "to the end, in whole seconds. The floor is the least an update can take: one "
                "block per 10 ms and the tool's pauses (" << FloorMs(0) << " ms). A peak to "
                "the right of the others is a station running slowly.</p>\n";
        if (images.empty()) out_ << "<p class=\"empty\">No update worked.</p>\n";
        data_ += ",\"times\":[";
        std::size_t n = 0;
        for (const auto& [key, counts] : images) {
            const auto& [image, blocks] = key;
            const std::int64_t floor = FloorMs(blocks);
            std::set<std::int64_t> seconds;
            std::map<std::pair<std::int64_t, std::size_t>, std::size_t> cell;
            std::set<std::size_t> present;
            // Seconds from any station make rows, but only known stations' counts are kept.
            for (const TimeCount* t : counts) {
                seconds.insert(t->second);
                const std::size_t s = StationIndex(t->station);
                if (s >= names_.size()) continue;
                cell[{t->second, s}] = t->attempts;
                present.insert(s);
            }
            // The floor in seconds with two decimals: 1250 ms gives 1.25.
            data_ += std::string(n ? "," : "") + "{\"floor\":" + Fixed(double(floor) / 1000.0, 2) +
                     ",\"series\":[";
            bool first_series = true;
            // A series is written only for a station with counts for this image, in names_ order;
            // its index picks its label and colour in the script.
            for (const std::size_t s : present) {
                data_ += std::string(first_series ? "" : ",") + "{\"station\":" +
                         std::to_string(s) + ",\"points\":[";
                first_series = false;
                bool first_point = true;
                for (const auto& [at, attempts] : cell) {
                    if (at.second != s) continue;
                    // A second's bar stands in the middle of the second it counts.
                    data_ += std::string(first_point ? "" : ",") + "[" +
                             std::to_string(at.first) + ".5," + std::to_string(attempts) + "]";
                    first_point = false;
                }
                data_ += "]}";
            }
            data_ += "]}";

            const std::string title =
                image + " (" + std::to_string(blocks) + " blocks, floor " +
                Fixed(double(floor) / 1000.0, 2) + " s)";
            // n numbers each image's canvas and table in the order its entry was appended to
            // data.times. The script uses that same index to find chart-time-n, so the two must
            // stay in step.
            out_ << "<figure class=\"image\">\n<h3>" << Html(title) << "</h3>\n"
                 << "<div class=\"chart\"><canvas id=\"chart-time-" << n
                 << "\" role=\"img\" aria-label=\"Update times of " << Html(image)
                 << " per station, with its floor; the numbers are in the table below\">"
                    "</canvas></div>\n<table id=\"table-time-" << n
                 << "\" class=\"compact\">\n<caption>Updates of " << Html(image)
                 << " that took from the second given up to the next, per station.</caption>\n";
            StationHeads("Seconds", true);
            out_ << "<tbody>\n";
            // Only seconds with at least one update get a row.
            for (const std::int64_t second : seconds) {
                out_ << "<tr><th scope=\"row\">" << second << "</th>";
                std::size_t total = 0;
                for (std::size_t s = 0; s < names_.size(); ++s) {
                    const auto it = cell.find({second, s});
                    const std::size_t c = it == cell.end() ? 0 : it->second;
                    out_ << "<td>" << c << "</td>";
                    total += c;
                }
                out_ << "<td>" << total << "</td></tr>\n";
            }
            out_ << "</tbody>\n</table>\n</figure>\n";
            ++n;
        }
        // The array is closed even when no image has updates, so the script finds an empty list.
        data_ += "]";
        out_ << "</section>\n";
    }

    void Actions() {
        out_ << "<section id=\"actions\" class=\"page\">\n<h2>Units that need another go</h2>\n";
        if (f_.actions.empty()) {
            out_ << "<p class=\"none\">None: every unit's last attempt updated it.</p>\n"
                    "</section>\n";
            return;
        }
        out_ << "<table id=\"table-actions\">\n<caption>Units whose last attempt failed and that "
                "have not been updated since: " << f_.actions.size()
             << ".</caption>\n<thead><tr><th scope=\"col\">Unit</th><th scope=\"col\">Serial"
                "</th><th scope=\"col\">Station</th><th scope=\"col\">Port</th><th "
                "scope=\"col\">Last attempt</th><th scope=\"col\">Reason</th></tr></thead>\n"
                "<tbody>\n";
        // f_.actions is sorted by start, oldest first, so the rows shown are the units waiting
        // longest.
        const std::size_t shown = std::min(f_.actions.size(), kMostActions);
        for (std::size_t i = 0; i < shown; ++i) {
            const ActionItem& a = f_.actions[i];
            out_ << "<tr><th scope=\"row\">" << Html(a.unit) << "</th><td>"
                 << Html(a.serial.value_or("–")) << "</td><td>" << Html(a.station) << "</td><td>"
                 << Html(a.port.value_or("–")) << "</td><td>" << Html(When(a.started_at))
                 << "</td><td>" << Html(a.reason) << "</td></tr>\n";
        }
        out_ << "</tbody>\n</table>\n";
        // When rows are left out, the page gives a command that lists them all instead.
        if (shown < f_.actions.size()) {
            const std::size_t rest = f_.actions.size() - shown;
            out_ << "<p class=\"more\">The first " << shown << " units, those waiting longest, "
                 << "are above; " << rest << (rest == 1 ? " more is" : " more are")
                 << " not. This command lists them all, the newest first:</p>\n"
                    "<pre id=\"actions-command\"><code>"
                 << Html(ListCommand()) << "</code></pre>\n";
        }
        out_ << "</section>\n";
    }

    // The records command that lists the whole action list of this report's records.
    std::string ListCommand() const {
        // Appended piece by piece: GCC 12 misreads "literal" + std::string at -O3 (-Wrestrict).
        std::string command = "lumo-flash records --records ";
        // Every word goes through ShellWord, and the whole command through Html where it is
        // written, so a target or value with spaces or quotes still pastes as one word.
        command.append(ShellWord(cover_.target));
        for (const auto& [option, value] : cover_.filters)
            command.append(" ").append(ShellWord(option)).append(" ").append(ShellWord(value));
        return command.append(" --not-updated --limit 0");
    }

    void Cover() {
        out_ << "<section id=\"cover\">\n<h2>What this report covers</h2>\n<dl>\n"
             << "<dt>Records</dt><dd>" << Html(cover_.target) << "</dd>\n<dt>Filters</dt><dd>";
        // An empty filter list means every record.
        if (cover_.filters.empty()) out_ << "none: every record";
        for (std::size_t i = 0; i < cover_.filters.size(); ++i) {
            out_ << (i ? ", " : "") << "<code>" << Html(cover_.filters[i].first) << ' '
                 << Html(cover_.filters[i].second) << "</code>";
        }
        out_ << "</dd>\n<dt>First record</dt><dd>"
             << (f_.records ? Html(When(f_.first_started)) : "–")
             << "</dd>\n<dt>Last record</dt><dd>"
             << (f_.records ? Html(When(f_.last_started)) : "–")
             << "</dd>\n<dt>Attempts</dt><dd>" << f_.records << "</dd>\n"
             // One line of its own: the only one that differs between two runs.
             << "<dt>Made at</dt><dd id=\"made-at\">" << Html(When(cover_.made_at)) << "</dd>\n"
             << "<dt>Made by</dt><dd>lumo-flash " << Html(cover_.tool_version)
             << ", charts by Chart.js " << Html(ChartLibraryVersion())
             << " (MIT licence)</dd>\n</dl>\n</section>\n";
    }

    void Data() {
        // data_ is complete only after every section has run; with "stations" before it, the
        // element holds one JSON object.
        out_ << "<script type=\"application/json\" id=\"report-data\">{\"stations\":"
             << Strings(names_) << data_ << "}</script>\n";
    }

    // The two scripts' texts, exactly as they stand between their tags.
    static const std::string& LibraryScript() {
        // Built once and kept, so ScriptHashes and Scripts read the same string and the hash
        // matches the text written.
        static const std::string text = [] {
            std::string t = "\n";
            for (const std::string_view part : ChartLibraryParts()) t += part;
            return t + "\n";
        }();
        return text;
    }
    static std::string DrawScript() { return std::string("\n") + kDraw; }

    // Also built once, on its first use from Head.
    static const std::string& ScriptHashes() {
        static const std::string hashes =
            ScriptHash(LibraryScript()) + " " + ScriptHash(DrawScript());
        return hashes;
    }

    void Scripts() {
        // Written with the newlines that LibraryScript and DrawScript add, which the hashes
        // include.
        out_ << "<script>" << LibraryScript() << "</script>\n<script>" << DrawScript()
             << "</script>\n";
    }

    // The page's only styles, which the policy allows inline; .page starts a new printed page for
    // each section.
    static constexpr const char* kStyle = R"css(:root { color-scheme: light; }
body { font: 15px/1.4 "DejaVu Sans", "Segoe UI", Arial, sans-serif; color: #1d1d1f;
       margin: 0 auto; max-width: 1100px; padding: 0 24px 48px; }
header { border-bottom: 3px solid #0b5cad; margin-bottom: 8px; }
h1 { font-size: 26px; margin: 24px 0 4px; }
h2 { font-size: 20px; margin: 32px 0 12px; color: #0b5cad; }
h3 { font-size: 16px; margin: 20px 0 8px; }
.period { color: #555; margin: 0 0 12px; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 12px;
         margin-bottom: 16px; }
.card { border: 1px solid #cfd8e3; border-radius: 6px; padding: 10px 12px; background: #f5f8fc; }
.card b { display: block; font-size: 26px; }
.card span { color: #555; font-size: 13px; }
.chart { position: relative; height: 320px; margin-bottom: 12px; }
.chart.wide { height: 360px; }
table { border-collapse: collapse; margin: 8px 0 16px; font-variant-numeric: tabular-nums; }
caption { caption-side: top; text-align: left; color: #555; font-size: 13px; padding-bottom: 4px; }
th, td { border-bottom: 1px solid #e1e4e8; padding: 3px 10px; text-align: right; }
th[scope=row], thead th:first-child { text-align: left; }
thead th { border-bottom: 2px solid #888; }
tr.total th, tr.total td { font-weight: bold; border-top: 2px solid #888; }
table.compact { font-size: 12px; }
table.compact th, table.compact td { padding: 1px 8px; }
.none { color: #2e7d32; font-weight: bold; }
.empty { color: #555; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #f5f8fc; padding: 6px 10px; }
dl { display: grid; grid-template-columns: max-content auto; gap: 4px 16px; }
dt { font-weight: bold; }
dd { margin: 0; }
figure { margin: 0; }
@media print {
  body { max-width: none; padding: 0; font-size: 11pt; }
  .page { break-before: page; }
  .chart, figure.image > h3, .cards { break-inside: avoid; }
  tr { break-inside: avoid; }
  .card { background: none; }
}
)css";

    // Parses the report-data element and draws a chart for each canvas it finds, skipping those a
    // section left out; the ids must match the ones the sections write. data-charts-drawn records
    // how many charts were made.
    static constexpr const char* kDraw = R"js((function () {
  'use strict';
  const data = JSON.parse(document.getElementById('report-data').textContent);
  // Okabe and Ito's colours, told apart by people with any common colour blindness.
  const palette = ['#0072b2', '#e69f00', '#009e73', '#cc79a7', '#56b4e9', '#d55e00',
                   '#f0e442', '#000000'];
  const colour = (i) => palette[i % palette.length];
  Chart.defaults.animation = false;  // drawn at once: for print, and for a quick look
  Chart.defaults.maintainAspectRatio = false;
  Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
  const charts = [];
  const draw = (id, config) => {
    const canvas = document.getElementById(id);
    if (canvas) charts.push(new Chart(canvas, config));
  };
  const perStation = (series) => series.map((values, i) => ({
    label: data.stations[i], data: values, backgroundColor: colour(i), borderColor: colour(i)}));
  const axis = (text, extra) => Object.assign({title: {display: true, text: text}}, extra || {});

  draw('chart-hourly', {
    type: 'bar',
    data: {labels: data.hourly.labels, datasets: perStation(data.hourly.series)},
    options: {scales: {x: axis('hour (UTC)', {stacked: true, ticks: {autoSkip: true, maxRotation: 60}}),
                       y: axis('units updated', {stacked: true, beginAtZero: true,
                                                 ticks: {precision: 0}})}}});
  draw('chart-yield', {
    type: 'bar',
    data: {labels: data.yield.labels, datasets: perStation(data.yield.series)},
    options: {scales: {x: axis('day (UTC)'), y: axis('first-pass yield, %', {min: 0, max: 100})}}});
  draw('chart-reasons', {
    type: 'bar',
    data: {labels: data.reasons.labels, datasets: perStation(data.reasons.series)},
    options: {indexAxis: 'y',
              scales: {x: axis('failed attempts', {stacked: true, beginAtZero: true,
                                                   ticks: {precision: 0}}),
                       y: {stacked: true}}}});
  data.times.forEach((image, n) => {
    let top = 1, low = image.floor, high = image.floor;
    const datasets = image.series.map((s) => {
      for (const [x, y] of s.points) {
        top = Math.max(top, y); low = Math.min(low, x); high = Math.max(high, x);
      }
      return {type: 'bar', label: data.stations[s.station], backgroundColor: colour(s.station),
              data: s.points.map(([x, y]) => ({x: x, y: y})), barPercentage: 1,
              categoryPercentage: 0.9, order: 2};
    });
    datasets.push({type: 'line', label: 'floor, ' + image.floor.toFixed(2) + ' s',
                   data: [{x: image.floor, y: 0}, {x: image.floor, y: top}],
                   borderColor: '#b00020', borderDash: [6, 4], borderWidth: 2, pointRadius: 0,
                   order: 1});
    draw('chart-time-' + n, {
      type: 'bar', data: {datasets: datasets},
      options: {scales: {x: axis('update time, s', {type: 'linear', min: Math.floor(low) - 1,
                                                    max: Math.ceil(high) + 1}),
                         y: axis('updates', {beginAtZero: true, ticks: {precision: 0}})}}});
  });
  // Printing lays the page out anew: the charts follow.
  window.addEventListener('beforeprint', () => charts.forEach((c) => c.resize()));
  window.addEventListener('afterprint', () => charts.forEach((c) => c.resize()));
  document.documentElement.setAttribute('data-charts-drawn', String(charts.length));
})();
)js";

    std::ostream& out_;
    Span hour_span_, day_span_;  // what a row of the hourly and of the daily table covers
    LineFigures shown_;          // the figures in those rows
    // Refers to this writer's own shown_; every section reads the figures through it.
    const LineFigures& f_;
    const ReportCover& cover_;
    // Station names in the order of f.stations; index_ maps each back to its place.
    std::vector<std::string> names_;
    std::map<std::string, std::size_t> index_;  // a station's place in names_
    std::string data_;  // the charts' numbers, as members of one JSON object
};

}  // namespace

std::string_view ChartLibraryVersion() {
    // The banner: "/*!\n * Chart.js v3.9.1\n".
    const std::string_view head = ChartLibraryParts().front();
    // Looks for " v" within the first 200 characters of the library's first part and returns what
    // follows, up to the next space or newline; returns an empty view when it is not there.
    const auto at = head.find(" v");
    if (at == std::string_view::npos || at > 200) return "";
    const auto end = head.find_first_of(" \n", at + 2);
    return head.substr(at + 2, end - at - 2);
}

void WriteReport(std::ostream& out, const LineFigures& figures, const ReportCover& cover) {
    // A writer serves one report, because its data_ fills as Write runs.
    Writer(out, figures, cover).Write();
}

}  // namespace lumo::records
