/*
 * Builds lumo-flash's command line with CLI11: the update options at the top level and a `records`
 * subcommand with its own options, two hand-made validators for seconds and --since, and the rules
 * on which options may go together. ParseOptions parses argv and either returns an exit status
 * (help shown, or a parse error reported on `err`) or fills Options. After a successful parse it
 * refuses update options given alongside `records`, then settles the records target in order: the
 * subcommand's --records, the top-level --records, LUMO_RECORDS, else none. Optional fields are
 * set only when their option was on the command line.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <cstdlib>
#include <ostream>

#include "runs/exit_codes.h"
#include "records/record.h"
#include "records/utc_time.h"
#ifdef _WIN32
#include "platform/win32/windows_text.h"
#endif

namespace lumo::cli {

using namespace runs;

namespace {

// Where LUMO_RECORDS points, in UTF-8 (on Windows read wide: the narrow environment is in the
// system's code page, which mangles a path or password that is not ASCII).
std::optional<std::string> RecordsFromEnvironment() {
#ifdef _WIN32
    return lumo::EnvironmentValue(L"LUMO_RECORDS");
#else
    const char* env = std::getenv("LUMO_RECORDS");
    // An unset variable and one set to empty text are both taken as not given, so an empty
    // LUMO_RECORDS leaves the target to the platform's default store.
    if (env == nullptr || *env == '\0') return std::nullopt;
    return std::string(env);
#endif
}

// Shown as the footer of the top-level --help; the numbers are written out here as text and are
// not taken from the status constants, so they must be kept in step by hand.
constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    success: every report of the update was written\n"
    "  1    the update failed or was interrupted (the device needs the update again)\n"
    "  2    no device in update mode (none within --wait), or several when the unit is\n"
    "       chosen and no --device (--all and --station take every unit)\n"
    "  3    usage error, bad image file, or an image this device must not get\n"
    "  4    a device is present but cannot be opened (permission)\n"
    "  5    another program is updating that unit; nothing was written\n"
    "  130  aborted: Ctrl-C (twice during an update), or the console closed, log-off,\n"
    "       shutdown (Windows)\n"
    "With --all: 0 when every unit was updated, else the status of the first unit that was\n"
    "not. With --station: the same over the units it took, in the order they ended; 130\n"
    "when it was stopped with updates under way.\n";

// Whole seconds as text for help and error messages; with kMaxSeconds at 86400 this gives "86400".
std::string MaxSecondsText() { return std::to_string(static_cast<long>(kMaxSeconds)); }

// A number of seconds from 0 to kMaxSeconds. Not CLI11's ranges: they let "nan" through, as no
// comparison with it is true.
CLI::Validator Seconds() {
    // An empty string returned from the lambda means the value is accepted; any other string is
    // CLI11's error message for the option.
    return CLI::Validator(
        [](std::string& input) -> std::string {
            double value = 0;
            // A value is refused when it does not parse as a number, is not finite, is negative or
            // is past kMaxSeconds. For example "2.5" passes, while "nan", "inf", "-1" and "90000"
            // all fall to the message below.
            if (CLI::detail::lexical_cast(input, value) && std::isfinite(value) && value >= 0 &&
                value <= kMaxSeconds) {
                return {};
            }
            // For example "--wait 1e9" gives "expected a number of seconds from 0 to 86400, got
            // 1e9".
            return "expected a number of seconds from 0 to " + MaxSecondsText() + ", got " + input;
        },
        "", "SECONDS");
}

// A --since value: a day or a UTC time, kept as the lower bound of started_at; or a while back
// from now ("8h"), kept as it is: the board's window moves with each rewrite.
CLI::Validator SinceDate() {
    return CLI::Validator(
        [](std::string& input) -> std::string {
            // A while back is checked first and left as written, so "8h" reaches r.since unchanged
            // and is measured from the time it is used.
            if (records::SinceDurationMs(input)) return {};
            if (const auto bound = records::SinceBound(input)) {
                // A day or a UTC time is replaced by the bound SinceBound returns, so later code
                // sees that form and not what was typed.
                input = *bound;
                return {};
            }
            return "expected a day (2026-12-11), a UTC time (2026-12-11T07:01:02.345Z) or a "
                   "while back (90m, 8h, 2d), got " +
                   input;
        },
        "", "DATE");
}

// `lumo-flash records`: its own options, on a subcommand.
CLI::App* AddRecordsCommand(CLI::App& app, records::RecordsCommandOptions& r,
                            std::string& target) {
    auto* sub = app.add_subcommand(
        "records", "Show, export, import or deliver the records of update attempts (the "
                   "latest 20 as a table by default)");
    // Bound to its own string, not to the top-level --records, so that ParseOptions can tell
    // whether it was given and let it win.
    sub->add_option("--records", target,
                    "The records store: a SQLite file, a .jsonl journal or postgresql://... "
                    "(default $LUMO_RECORDS, else the user's own store)")
        ->type_name("TARGET");
    sub->add_option("--serial", r.serial, "Only this unit serial")->type_name("SERIAL");
    sub->add_option("--unit", r.unit, "Only this unit ID")->type_name("ID");
    sub->add_option("--station", r.station, "Only this station")->type_name("NAME");
    // --outcome is refused at parse time unless it is one of records::kOutcomes.
    std::vector<std::string> outcomes(std::begin(records::kOutcomes),
                                      std::end(records::kOutcomes));
    sub->add_option("--outcome", r.outcome, "Only this outcome")
        ->type_name("OUTCOME")
        ->check(CLI::IsMember(outcomes));
    // A transform rather than a check, so that the rewritten bound from SinceDate is what gets
    // stored in r.since.
    sub->add_option("--since", r.since,
                    "Only attempts started on or after DATE (UTC), or in the last 90m, 8h, 2d")
        ->type_name("DATE")
        ->transform(SinceDate());
    sub->add_option("--limit", r.limit, "At most N, the newest (default 20; 0: all)")
        ->type_name("N");
    // The flags and options are kept as pointers only to state the rules between them below.
    auto* json = sub->add_flag("--json", r.json, "One JSON object per line");
    auto* csv = sub->add_flag("--csv", r.csv, "CSV with a header line");
    auto* summary = sub->add_flag(
        "--summary", r.summary,
        "Per day, station and image: attempts, units updated, failed by reason, first-pass "
        "yield and mean duration (every match, not only the newest)");
    auto* not_updated = sub->add_flag(
        "--not-updated", r.not_updated,
        "Only the units whose last attempt (of those matching) did not update them: that "
        "attempt, as the report's list of units that need another go");
    auto* import_opt = sub->add_option("--import", r.import_file,
                                       "Load a .jsonl journal (from a Windows station) into the "
                                       "store; each record once, however often")
                           ->type_name("FILE");
    auto* sync = sub->add_flag("--sync", r.sync,
                               "Deliver the records queued for the PostgreSQL database of "
                               "--records while it was out of reach");
    auto* init = sub->add_flag("--init", r.init,
                               "Make or migrate the records schema of --records, as the "
                               "database's owner: stations then need only the right to read "
                               "and write rows");
    auto* report = sub->add_option("--report", r.report_file,
                                   "Write a report of every match (the limit aside) to FILE: one "
                                   "HTML file with charts and tables that needs no network")
                       ->type_name("FILE.html");
    // The filters (--serial, --unit, --station, --outcome, --since) and --limit are not in this
    // list, so they combine with --report.
    report->excludes(json, csv, summary, import_opt, sync, init, not_updated);
    auto* board = sub->add_option("--board", r.board_file,
                                  "Keep FILE up to date with the line now, for a screen by the "
                                  "line: each station's state, pace, first-pass yield and last "
                                  "failures over --since (default 8h); rewritten every --every "
                                  "seconds until Ctrl-C")
                      ->type_name("FILE.html");
    // Unlike --wait, this range comes from CLI11's own check.
    auto* every = sub->add_option("--every", r.every_s,
                                  "With --board: rewrite it every SECONDS (default 30; 0: once)")
                      ->type_name("SECONDS")
                      ->check(CLI::Range(0u, 86400u));
    board->excludes(json, csv, summary, import_opt, sync, init, not_updated, report);
    // --every without --board is a parse error.
    every->needs(board);
    not_updated->excludes(summary, import_opt, sync, init);
    json->excludes(csv);
    import_opt->excludes(json, csv, summary, sync);
    sync->excludes(json, csv, summary);
    init->excludes(json, csv, summary, sync, import_opt);
    // Returned so that ParseOptions can give it --odbc-driver and check whether `records` was
    // used.
    return sub;
}

}  // namespace

// Any number other than kProductVariant gives "c3d1", including one that is neither product.
std::string ProductName(std::uint16_t product) {
    return product == kProductVariant ? "7b16" : "c3d1";
}

// The result holds an int only when the run must not go on: help was shown or the command line was
// wrong.
std::variant<Options, int> ParseOptions(int argc, const char* const* argv, std::ostream& out,
                                        std::ostream& err) {
    Options o;
    CLI::App app{"Writes new firmware to an Orvel-M8 in update mode (hold HOME while plugging "
                 "it in).",
                 "lumo-flash"};
    app.footer(kExitStatusHelp);
    // The left column of --help, where options and their value names go, is 30 characters wide.
    app.get_formatter()->column_width(30);

    // Kept so that --station can exclude it; --all takes --wait, as its help says.
    auto* wait = app.add_option("--wait", o.wait_s,
                   "Wait up to SECONDS for the device (default 0: now; at most " +
                       MaxSecondsText() + ")")
        ->type_name("SECONDS")
        ->check(Seconds());
    app.add_option("--resume-timeout", o.resume_timeout_s,
                   "Wait up to SECONDS for an unplugged device to return (default 60; at most " +
                       MaxSecondsText() + ")")
        ->type_name("SECONDS")
        ->check(Seconds());
    app.add_flag("--json", o.json, "One JSON object per line on standard output");
    auto* list = app.add_flag("--list", o.list, "List the units present in update mode and their IDs");
    auto* version =
        app.add_flag("--version", o.version, "Program version and the built-in images");
    std::string image;
    auto* image_opt =
        app.add_option("--image", image, "Write this image file instead of the built-in one")
            ->type_name("FILE");
    std::string product;
    auto* product_opt = app.add_option("--product", product,
                                       "The product the image file is for (with --image)")
                            ->type_name("7b16|c3d1")
                            ->check(CLI::IsMember({"7b16", "c3d1"}, CLI::ignore_case));
    // Required both ways: --image without --product and --product without --image are both parse
    // errors.
    image_opt->needs(product_opt);
    product_opt->needs(image_opt);
    std::string device;
    auto* device_opt =
        app.add_option("--device", device,
                       "Update only this unit: an ID from --list (its serial, port or path)")
            ->type_name("ID");
    auto* all = app.add_flag("--all", o.all,
                             "Update every unit present, at once (lines carry the unit's ID); with "
                             "--wait, when none is, those present once the first arrives");
    auto* station = app.add_flag(
        "--station", o.station,
        "Production line: update each unit as it is plugged in, until Ctrl-C (a result line "
        "per unit and a running tally; the first Ctrl-C lets the units under way finish)");
    app.add_flag("--allow-stand-in", o.allow_stand_in,
                 "Write stand-in test images (never to a device in the field)");
    std::string records_target;
    app.add_option("--records", records_target,
                   "Keep a record of each update attempt here: a SQLite file, a .jsonl journal, "
                   "postgresql://... (or host=... dbname=...; the password in ~/.pgpass, not "
                   "here), odbc:DSN=NAME (Windows) or none (default $LUMO_RECORDS, else the "
                   "user's own store)")
        ->type_name("TARGET");
    app.add_option("--station-name", o.station_name,
                   "The station named in the records (default the host name)")
        ->type_name("NAME");
    records::RecordsCommandOptions records_command;
    std::string command_target;
    // The subcommand's options land in records_command and command_target, and are used only if
    // `records` was parsed.
    auto* records_sub = AddRecordsCommand(app, records_command, command_target);
    // Windows reaches PostgreSQL through an ODBC driver: this one instead of psqlODBC's.
    const char* driver_help = "The ODBC driver that reaches a postgresql:// target (Windows; "
                              "default psqlODBC's of the program's width: \"PostgreSQL "
                              "Unicode\" 32-bit, \"PostgreSQL Unicode(x64)\" 64-bit)";
    app.add_option("--odbc-driver", o.odbc_driver, driver_help)->type_name("NAME");
    // Added to both the top level and the subcommand, bound to the same field, so the driver may
    // be named before or after `records`.
    records_sub->add_option("--odbc-driver", o.odbc_driver, driver_help)->type_name("NAME");
    // Either no subcommand (an update, --list or --version) or one; `records` is the only one
    // defined.
    app.require_subcommand(0, 1);
    list->excludes(version);
    list->excludes(image_opt);
    version->excludes(image_opt);
    version->excludes(device_opt);
    all->excludes(device_opt);
    all->excludes(list);
    all->excludes(version);
    station->excludes(device_opt);
    station->excludes(all);
    station->excludes(list);
    station->excludes(version);
    // --station with --device, --all, --list, --version or --wait is a parse error.
    station->excludes(wait);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help goes to `out` and the program ends with the status app.exit gives.
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        // The status app.exit returns is dropped, so every parse error ends with kExitUsage after
        // CLI11's message and the hint.
        app.exit(e, out, err);
        err << "Run lumo-flash --help for the options.\n";
        return kExitUsage;
    }
    if (records_sub->parsed()) {
        // These are the update options checked here; a top-level --json is not among them, as it
        // is carried into the records command below.
        if (o.list || o.version || o.all || o.station || image_opt->count() || device_opt->count()) {
            err << "lumo-flash: records takes no update options.\n"
                   "Run lumo-flash records --help for its options.\n";
            return kExitUsage;
        }
        // A --json before `records` also asks for JSON from the records command.
        records_command.json = records_command.json || o.json;
        o.records = records_command;
        // The subcommand's --records wins: `lumo-flash --records a.db records --records b.jsonl`
        // uses b.jsonl.
        if (!command_target.empty()) records_target = command_target;
    }
    // Only a non-empty target counts as given, so `--records ""` also falls back to LUMO_RECORDS;
    // with neither, records_target stays empty.
    if (!records_target.empty()) {
        o.records_target = records_target;
    } else if (auto env = RecordsFromEnvironment()) {
        o.records_target = std::move(*env);
    }
    // count() keeps these optionals empty unless the option was on the command line, even when it
    // was given an empty value.
    if (image_opt->count() > 0) o.image = image;
    if (device_opt->count() > 0) o.device = device;
    if (product_opt->count() > 0) {
        // Both spellings of the variant map to kProductVariant; every other value that passed the
        // check maps to kProductPrimary.
        o.product = (product == "7b16" || product == "7B16") ? kProductVariant : kProductPrimary;
    }
    return o;
}

}  // namespace lumo::cli
