/*
 * Writes the board as a single HTML page. The head carries a content security policy that admits
 * only the stale-check script, by its hash, and inline style. A header line says when and from
 * where the figures were read, followed by a row of line totals and one card per station in the
 * board's order. When every_s is above zero, the page also reloads every every_s seconds and
 * carries the stale-check script; at zero, neither is written.
 */
#include "records/report/board_html.h"

#include <cmath>
#include <ostream>
#include <string>

#include "records/report/html_text.h"

namespace lumo::records {

namespace {

// Shows the warning once the page is older than three periods. Constant text: the page's
// policy allows it by its hash, and nothing else.
constexpr std::string_view kStaleCheck =
    "(function(){var b=document.body,at=Number(b.dataset.readAtMs),"
    "every=Number(b.dataset.everyS);function check(){if(Date.now()-at>3*every*1000)"
    "document.getElementById('stale').hidden=false;}check();setInterval(check,1000);})();";

// The card classes failing, stopped and slow match those that LookOf returns; a plain station
// keeps the green border.
constexpr std::string_view kStyle =
    "body{margin:0;padding:1.5vw;background:#111;color:#eee;font:2.2vw/1.3 system-ui,sans-serif}"
    "h1{font-size:2.4vw;margin:0 0 .3em}p.read{color:#aaa;font-size:1.4vw;margin:0 0 1em}"
    "#stale{background:#b00;color:#fff;font-size:3vw;font-weight:bold;padding:.5em;"
    "margin-bottom:.5em}"
    ".totals{display:flex;gap:1.5vw;margin-bottom:1em}.totals div{background:#222;padding:.4em"
    " .8em;border-radius:.3em}.totals b{display:block;font-size:3.4vw}"
    ".stations{display:grid;grid-template-columns:repeat(auto-fill,minmax(28vw,1fr));gap:1vw}"
    ".station{background:#222;border-left:1vw solid #4a4;padding:.6em .8em;border-radius:.3em}"
    ".station.failing{border-color:#e22}.station.stopped{border-color:#888}"
    ".station.slow{border-color:#e90}.station h2{margin:0;font-size:2.8vw}"
    ".state{font-size:2.4vw;font-weight:bold}.attention{color:#f66}"
    ".figures{margin:.3em 0}.failures{font-size:1.5vw;color:#f99;margin:0;padding-left:1.2em}";

std::string Percent(std::size_t part, std::size_t whole) {
    // A zero whole shows a dash instead of dividing by zero.
    if (whole == 0) return "–";
    // Rounded half up: 2 of 3 gives (200 + 1) / 3 = 67%.
    return std::to_string((part * 100 + whole / 2) / whole) + "%";
}

std::string Rate(double per_hour) {
    // Floored, so 119.8 shows as 119; zero, meaning the rate is unknown, shows a dash.
    return per_hour > 0 ? std::to_string(static_cast<long long>(std::floor(per_hour))) : "–";
}

// "09:42" of a record's UTC time.
std::string HourMinute(const std::string& utc) {
    // Takes HH:MM at offsets 11 to 15 of the UTC text; a shorter string is shown whole.
    return utc.size() >= 16 ? utc.substr(11, 5) : utc;
}

// How a station needing attention looks: its card's classes, and the line that says why
// (none for a station that needs none).
struct Look {
    const char* classes;
    const char* why;
};

Look LookOf(const BoardStation& s) {
    switch (s.attention) {
        case Attention::kFailing:
            return {"station failing", "its last unit failed"};
        case Attention::kStopped:
            return {"station stopped", "stopped"};
        case Attention::kSlow:
            return {"station slow", "slow: under half its floor rate this hour"};
        case Attention::kNone:
            break;
    }
    // kNone gives the plain card with a null why, so no attention line is written.
    return {"station", nullptr};
}

std::string StateLine(const BoardStation& s) {
    switch (s.state) {
        case StationState::kUpdating:
            return "updating " + std::to_string(s.updating) +
                   (s.updating == 1 ? " unit" : " units");
        case StationState::kIdle:
            // Record times and names pass through Html before they reach the page.
            return "idle since " + Html(HourMinute(s.last_record_at));
        case StationState::kStopped:
            return "no record since " + Html(HourMinute(s.last_record_at)) + " (over 10 minutes)";
    }
    return {};
}

void Station(std::ostream& out, const BoardStation& s) {
    const Look look = LookOf(s);
    out << "<section class=\"" << look.classes << "\">\n<h2>" << Html(s.name) << "</h2>\n"
        << "<div class=\"state\">" << StateLine(s) << "</div>\n";
    // why is constant text from LookOf, so it is written without escaping.
    if (const char* why = look.why) out << "<div class=\"attention\">" << why << "</div>\n";
    // For example, "this hour 12 of 120 · window 80 · first pass 95% · failed 4".
    out << "<div class=\"figures\">this hour " << s.updated_this_hour << " of "
        << Rate(s.floor_per_hour) << " · window " << s.updated_in_window << " · first pass "
        << Percent(s.first_pass, s.units) << " · failed " << s.failed << "</div>\n";
    if (!s.last_failures.empty()) {
        out << "<ul class=\"failures\">\n";
        for (const BoardFailure& f : s.last_failures) {
            out << "<li>" << Html(HourMinute(f.started_at)) << " " << Html(f.unit) << ": "
                << Html(f.reason) << "</li>\n";
        }
        out << "</ul>\n";
    }
    out << "</section>\n";
}

// "2026-12-13 09:42:10" of a record's UTC time.
std::string DayAndTime(std::string utc) {
    // A string shorter than 19 characters is returned unchanged.
    if (utc.size() >= 19) {
        utc.resize(19);
        utc[10] = ' ';
    }
    return utc;
}

}  // namespace

void WriteBoard(std::ostream& out, const BoardFigures& board, const BoardCover& cover) {
    const bool watched = cover.every_s > 0;
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           // Nothing from anywhere else: of scripts, only the page's own, known by its hash.
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "script-src "
        << ScriptHash(kStaleCheck) << "; style-src 'unsafe-inline'\">\n";
    if (watched) out << "<meta http-equiv=\"refresh\" content=\"" << cover.every_s << "\">\n";
    out << "<title>Orvel-M8 line now</title>\n<style>" << kStyle << "</style>\n</head>\n"
        << "<body data-read-at-ms=\"" << cover.read_at_ms << "\" data-every-s=\"" << cover.every_s
        << "\">\n"
        << "<div id=\"stale\" hidden>This board was last rewritten at "
        << Html(DayAndTime(cover.read_at)) << " UTC: it has stopped. What it shows is old."
        << "</div>\n<h1>Orvel-M8 line now</h1>\n<p class=\"read\">Read at "
        << Html(DayAndTime(cover.read_at)) << " UTC from " << Html(cover.target) << " · the last "
        << Html(cover.window);
    if (watched) out << " · rewritten every " << cover.every_s << " s";
    out << " · lumo-flash " << Html(cover.tool_version) << "</p>\n";

    out << "<div class=\"totals\">"
        << "<div><b>" << board.updating << "</b>updating</div>"
        << "<div><b>" << board.updated_this_hour << "</b>updated this hour (floor "
        << Rate(board.floor_per_hour) << ")</div>"
        << "<div><b>" << board.updated_in_window << "</b>updated in the window</div>"
        << "<div><b>" << Percent(board.first_pass, board.units) << "</b>first pass</div>"
        << "<div><b>" << board.failed << "</b>failed</div></div>\n";
    out << "<div class=\"stations\">\n";
    // The totals row is still written when no station has a record.
    if (board.stations.empty()) out << "<p>No station has a record in the window.</p>\n";
    for (const BoardStation& s : board.stations) Station(out, s);
    out << "</div>\n";
    // Without the script, the stale warning stays hidden on a page written once.
    if (watched) out << "<script>" << kStaleCheck << "</script>\n";
    out << "</body>\n</html>\n";
}

}  // namespace lumo::records
