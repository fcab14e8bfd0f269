/*
 * Turns a plain-text scenario into a Scenario value and checks it. ParseScenario cuts the text
 * into lines and ';'-separated statements, then lowers each statement's words. It offers each
 * statement first to UnitStatement, then StreamStatement, then Statement, and each of these
 * matches fixed word patterns through Match and writes straight into the shared Scenario. The
 * first two return false with an empty error when a statement is not theirs, so the next one gets
 * a turn, while a set error stops parsing. CheckScenario judges the finished Scenario, and
 * StreamSerial derives the serial for the nth unit of a stream.
 */
#include "emulator/scenario.h"

#include "emulator/bootloader_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace lumo::emulator {

namespace {

// Splits on any run of whitespace, so "plug  in\t after" gives three words; case is kept here so
// serials can be taken from this list.
std::vector<std::string> RawWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Takes a copy so the raw words stay intact; the cast through unsigned char keeps tolower defined
// for bytes above 127.
std::vector<std::string> Lowered(std::vector<std::string> words) {
    for (std::string& w : words)
        std::transform(w.begin(), w.end(), w.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return words;
}

// The whole word must be a decimal number: "12ms", "-1", "+5" and an empty word fail, as does a
// value above the uint32_t range.
bool Number(const std::string& s, std::uint32_t& out) {
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc{} && p == end;
}

// Matches `words` against `pattern`, where "N" takes a number into `nums`.
bool Match(const std::vector<std::string>& words, const std::vector<std::string>& pattern,
           std::vector<std::uint32_t>& nums) {
    // Lengths must agree exactly, so a pattern never matches a longer or shorter statement;
    // literal pattern words are compared with already-lowered words.
    if (words.size() != pattern.size()) return false;
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (pattern[i] == "N") {
            std::uint32_t v = 0;
            if (!Number(words[i], v)) return false;
            found.push_back(v);
        } else if (words[i] != pattern[i]) {
            return false;
        }
    }
    // `nums` is replaced only on a full match, in pattern order, e.g. "stall block 7 for 250 ms"
    // gives {7, 250}.
    nums = std::move(found);
    return true;
}

// A port on the emulated root hub: "1-" and dot-separated port numbers.
bool PortName(const std::string& s) {
    // e.g. "1-3.2" passes, while "1-", "1-3.", "1-.3", "1-3..2" and "1-a" fail.
    if (!s.starts_with("1-") || s.size() == 2 || s.back() == '.') return false;
    // Starts true so that a dot right after "1-" is rejected the same way as a double dot.
    bool after_dot = true;
    for (const char c : s.substr(2)) {
        if (c == '.' && after_dot) return false;
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return false;
        after_dot = c == '.';
    }
    return true;
}

ExtraUnit* FindUnit(Scenario& s, const std::string& name) {
    for (ExtraUnit& u : s.units)
        if (u.name == name) return &u;
    return nullptr;
}

// The unit statements; `raw` is `w` before lowering (serials keep their case). Sets `error`
// when a statement is recognised but wrong; false with no error when not recognised.
bool UnitStatement(const std::vector<std::string>& w, const std::vector<std::string>& raw,
                   Scenario& s, std::string& error) {
    std::vector<std::uint32_t> n;
    // Statements run in order, so a unit must be declared on an earlier statement than any
    // statement that names it.
    const auto known = [&](const std::string& name) {
        if (FindUnit(s, name)) return true;
        error = "no unit " + name + " before this";
        return false;
    };
    // Only a bad port sets an error here; a wrong tail returns false with no error, and the
    // statement then fails in Statement as not understood.
    if (w.size() >= 3 && w[0] == "device" && w[1] == "at") {
        if (!PortName(w[2])) return (error = "bad port " + w[2]), false;
        s.device_port = w[2];
        if (w.size() == 5 && w[3] == "no" && w[4] == "serial") {
            s.device_serial = "";
        } else if (w.size() == 5 && w[3] == "serial") {
            // raw[4] keeps the serial's case; "no serial" stores an empty serial.
            s.device_serial = raw[4];
        } else if (w.size() != 3) {
            return false;
        }
        return true;
    }
    // "unit NAME PRODUCT at PORT [serial TEXT]": the product must be c3d1 or 7b16, and the name,
    // stored lowered, must not already exist.
    if (w.size() >= 5 && w[0] == "unit" && w[3] == "at") {
        if (w[2] != "c3d1" && w[2] != "7b16") return (error = "bad product " + w[2]), false;
        if (!PortName(w[4])) return (error = "bad port " + w[4]), false;
        if (FindUnit(s, w[1])) return (error = "unit " + w[1] + " named twice"), false;
        // The second member is true only for product 7b16; the seventh starts as "no-update".
        ExtraUnit u{w[1], w[2] == "7b16", w[4], "", std::nullopt, std::nullopt, "no-update", false};
        if (w.size() == 7 && w[5] == "serial") {
            u.serial = raw[6];
        } else if (w.size() != 5) {
            return false;
        }
        s.units.push_back(std::move(u));
        return true;
    }
    // "plug in unit NAME after N ms|block K", "unplug unit NAME after block K|N ms",
    // "expect unit NAME OUTCOME": the name is taken out, the rest matched as usual.
    const auto unit_at = std::find(w.begin(), w.end(), "unit");
    // Statements with no "unit" word, or ending in it, are not handled here.
    if (unit_at == w.end() || unit_at + 1 == w.end()) return false;
    const std::string name = *(unit_at + 1);
    // Rebuilds the statement without the name, e.g. "unplug unit cam after 40 ms" becomes "unplug
    // unit after 40 ms" with name "cam".
    std::vector<std::string> rest(w.begin(), unit_at);
    rest.push_back("unit");
    rest.insert(rest.end(), unit_at + 2, w.end());
    if (Match(rest, {"plug", "in", "unit", "after", "N", "ms"}, n)) {
        if (!known(name)) return false;
        FindUnit(s, name)->plug_in_ms = n[0];
    } else if (Match(rest, {"plug", "in", "unit", "after", "block", "N"}, n)) {
        if (!known(name)) return false;
        FindUnit(s, name)->plug_in_after_block = n[0];
    } else if (Match(rest, {"unplug", "unit", "after", "block", "N"}, n)) {
        if (!known(name)) return false;
        // Unit unplugs share the list with unnamed unplugs, so a following replug or
        // removal-events statement attaches to them.
        s.unplugs.push_back({Unplug::Trigger::AfterBlock, n[0], {}, {}, name});
    } else if (Match(rest, {"unplug", "unit", "after", "N", "ms"}, n)) {
        if (!known(name)) return false;
        s.unplugs.push_back({Unplug::Trigger::AfterMs, n[0], {}, {}, name});
    } else if (Match(rest, {"unit", "never", "answers", "start"}, n)) {
        if (!known(name)) return false;
        FindUnit(s, name)->never_answers_start = true;
    } else if (rest.size() == 3 && rest[0] == "expect" && rest[1] == "unit") {
        if (!known(name)) return false;
        // The outcome word must be accepted by ParseOutcome; it is stored as lowered text.
        if (!ParseOutcome(rest[2])) return (error = "bad outcome " + rest[2]), false;
        FindUnit(s, name)->expect = rest[2];
    } else {
        return false;
    }
    return true;
}

// "units COUNT on ports PORT... [serial TEXT | no serial] pull after done N ms plug after M ms";
// `raw` as in UnitStatement. Same return convention.
bool StreamStatement(const std::vector<std::string>& w, const std::vector<std::string>& raw,
                     Scenario& s, std::string& error) {
    if (w.empty() || w[0] != "units") return false;
    UnitStream stream;
    std::size_t i = 1;
    // Too short or a wrong head returns false without an error, so the statement reaches Statement
    // and fails there as not understood.
    if (w.size() < 4 || !Number(w[1], stream.count) || w[2] != "on" ||
        (w[3] != "ports" && w[3] != "port"))
        return false;
    if (stream.count == 0) return (error = "no units to send"), false;
    // Ports are taken while words begin with "1-"; the first other word ends the list, and at
    // least one port is required.
    for (i = 4; i < w.size() && w[i].starts_with("1-"); ++i) {
        if (!PortName(w[i])) return (error = "bad port " + w[i]), false;
        if (std::find(stream.ports.begin(), stream.ports.end(), w[i]) != stream.ports.end())
            return (error = "port " + w[i] + " named twice"), false;
        stream.ports.push_back(w[i]);
    }
    if (stream.ports.empty()) return false;
    // The serial keeps its case via raw; with neither form, stream.serial stays unset and
    // StreamSerial generates serials.
    if (i + 1 < w.size() && w[i] == "serial") {
        stream.serial = raw[i + 1];
        i += 2;
    } else if (i + 1 < w.size() && w[i] == "no" && w[i + 1] == "serial") {
        stream.serial = "";
        i += 2;
    }
    std::vector<std::uint32_t> n;
    const std::vector<std::string> rest(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
    // e.g. "units 3 on ports 1-1 1-2 pull after done 500 ms plug after 200 ms" leaves this
    // nine-word tail, giving n = {500, 200}.
    if (!Match(rest, {"pull", "after", "done", "N", "ms", "plug", "after", "N", "ms"}, n))
        return false;
    // Only a second well-formed stream statement reaches this error.
    if (s.stream) return (error = "one stream of units only"), false;
    stream.pull_after_done_ms = n[0];
    stream.plug_after_ms = n[1];
    s.stream = std::move(stream);
    return true;
}

bool Statement(const std::vector<std::string>& w, Scenario& s, std::string& error) {
    std::vector<std::uint32_t> n;
    if (Match(w, {"plug", "in", "after", "N", "ms"}, n)) {
        s.plug_in_ms = n[0];
    } else if (Match(w, {"unplug", "at", "block", "N"}, n)) {
        s.unplugs.push_back({Unplug::Trigger::AtBlock, n[0], {}, {}});
    } else if (Match(w, {"unplug", "after", "block", "N"}, n)) {
        s.unplugs.push_back({Unplug::Trigger::AfterBlock, n[0], {}, {}});
    } else if (Match(w, {"unplug", "after", "N", "ms"}, n)) {
        s.unplugs.push_back({Unplug::Trigger::AfterMs, n[0], {}, {}});
    } else if (Match(w, {"replug", "after", "N", "ms"}, n)) {
        // A replug binds to the latest unplug, whichever device or unit it names, and each unplug
        // takes only one.
        if (s.unplugs.empty() || s.unplugs.back().replug_ms) {
            error = "a replug needs an unplug before it";
            return false;
        }
        s.unplugs.back().replug_ms = n[0];
    } else if (w.size() == 6 && w[0] == "replug" && w[1] == "at" &&
               Match({w[0], w[3], w[4], w[5]}, {"replug", "after", "N", "ms"}, n)) {
        if (!PortName(w[2])) {
            error = "bad port " + w[2];
            return false;
        }
        if (s.unplugs.empty() || s.unplugs.back().replug_ms) {
            error = "a replug needs an unplug before it";
            return false;
        }
        s.unplugs.back().replug_ms = n[0];
        s.unplugs.back().replug_port = w[2];
    } else if (Match(w, {"removal", "events", "after", "N", "ms"}, n)) {
        if (s.unplugs.empty() || s.unplugs.back().removal_events_ms) {
            error = "removal events need an unplug before them";
            return false;
        }
        s.unplugs.back().removal_events_ms = n[0];
    } else if (Match(w, {"fail", "block", "N"}, n)) {
        // "fail" gives a fault with no duration, "stall" supplies one, and "time out" stalls for
        // kKernelWriteTimeoutMs with the third member set.
        s.faults.push_back({n[0], {}});
    } else if (Match(w, {"stall", "block", "N", "for", "N", "ms"}, n)) {
        s.faults.push_back({n[0], n[1]});
    } else if (Match(w, {"time", "out", "block", "N"}, n)) {
        s.faults.push_back({n[0], kKernelWriteTimeoutMs, true});
    } else if (w.size() == 5 && (w[0] == "output" || w[0] == "input") &&
               Match({w[1], w[2], w[3], w[4]}, {"reports", "of", "N", "bytes"}, n)) {
        // The same range holds for both directions, e.g. "output reports of 64 bytes" sets
        // output_report_bytes to 64.
        if (n[0] < 2 || n[0] > 256) {
            error = "a report of 2 to 256 bytes";
            return false;
        }
        (w[0] == "output" ? s.output_report_bytes : s.input_report_bytes) = n[0];
    } else if (Match(w, {"never", "answer", "start"}, n)) {
        s.never_answer_start = true;
    } else if (Match(w, {"unrelated", "device"}, n)) {
        s.unrelated_at_start = true;
    } else if (Match(w, {"add", "unrelated", "device", "after", "N", "ms"}, n)) {
        s.unrelated.push_back({n[0], true});
    } else if (Match(w, {"remove", "unrelated", "device", "after", "N", "ms"}, n)) {
        // Removing an unrelated device before any is added or present implies one present from the
        // start.
        if (s.unrelated.empty() && !s.unrelated_at_start) s.unrelated_at_start = true;
        s.unrelated.push_back({n[0], false});
    } else if (Match(w, {"remove", "unrelated", "device", "after", "block", "N"}, n)) {
        // The block trigger also implies the unrelated device is present at start.
        s.unrelated_at_start = true;
        s.unrelated_removed_after_block = n[0];
    } else if (Match(w, {"second", "device"}, n)) {
        s.second_device = true;
    } else if (Match(w, {"second", "device", "after", "N", "ms"}, n)) {
        s.second_device = true;
        s.second_device_ms = n[0];
    } else if (Match(w, {"remove", "second", "device", "after", "N", "ms"}, n)) {
        s.second_device = true;
        s.second_device_removed_ms = n[0];
    } else {
        // Reached by any statement that no pattern in the three functions matched.
        error = "not understood";
        return false;
    }
    return true;
}

}  // namespace

// Statements are applied to `scenario` as they are read, so on failure it keeps those before the
// bad one; the error names the 1-based line, the reason and the statement text.
bool ParseScenario(const std::string& text, Scenario& scenario, std::string& error) {
    std::istringstream in(text);
    std::string raw;
    int line_no = 0;
    while (std::getline(in, raw)) {
        ++line_no;
        // '#' starts a comment to the end of the line, even inside a serial.
        raw = raw.substr(0, raw.find('#'));
        std::istringstream parts(raw);
        std::string part;
        while (std::getline(parts, part, ';')) {
            const auto raw_words = RawWords(part);
            const auto words = Lowered(raw_words);
            // Blank statements, such as from ";;" or a comment-only line, are skipped.
            if (words.empty()) continue;
            std::string why;
            // StreamStatement runs only when UnitStatement left no error; Statement runs only when
            // neither recognised the words, and its "not understood" supplies the reason.
            const bool unit = UnitStatement(words, raw_words, scenario, why) ||
                              (why.empty() && StreamStatement(words, raw_words, scenario, why));
            if (!unit && (!why.empty() || !Statement(words, scenario, why))) {
                error = "line " + std::to_string(line_no) + ": " + why + ": \"" + part + "\"";
                return false;
            }
        }
    }
    return true;
}

// Returns an empty string when acceptable, else the reason; scenarios without a stream always
// pass.
std::string CheckScenario(const Scenario& s) {
    if (!s.stream) return {};
    // Named unit unplugs and time-based unit plug-ins stay allowed; unnamed unplugs and unit
    // plug-ins after a block count as statements about device 1.
    const bool about_device_1 =
        s.device_port || s.device_serial || s.plug_in_ms || !s.faults.empty() ||
        s.input_report_bytes || s.output_report_bytes ||
        s.never_answer_start || s.unrelated_removed_after_block ||
        std::any_of(s.unplugs.begin(), s.unplugs.end(),
                    [](const Unplug& u) { return u.unit.empty(); }) ||
        std::any_of(s.units.begin(), s.units.end(),
                    [](const ExtraUnit& u) { return u.plug_in_after_block.has_value(); });
    if (about_device_1)
        return "a stream of units takes the place of device 1: no statement about device 1 "
               "(its port, plug-in, report lengths, unplugs, block faults or block triggers) "
               "beside it";
    return {};
}

std::string StreamSerial(const UnitStream& stream, std::uint32_t n, bool variant) {
    // With no serial statement, variant units get the prefix M8V and others M8P, with n padded to
    // six digits, e.g. n = 42 gives "M8P-000042".
    if (!stream.serial) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s-%06u", variant ? "M8V" : "M8P", n);
        return buf;
    }
    // Only the first "{n}" is replaced, unpadded: "CAM{n}" with n = 7 gives "CAM7"; text without
    // it, including the empty "no serial" text, serves every unit unchanged.
    std::string serial = *stream.serial;
    if (const auto at = serial.find("{n}"); at != std::string::npos)
        serial.replace(at, 3, std::to_string(n));
    return serial;
}

}  // namespace lumo::emulator
