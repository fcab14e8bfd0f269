#include "cli/records_command.h"

#include <chrono>
#include <filesystem>
#include <exception>
#include <fstream>
#include <new>
#include <ostream>
#include <thread>

#include "runs/exit_codes.h"
#include "runs/terminal_text.h"
#include "records/journal_store.h"
#include "records/records_output.h"
#include "records/report/board_html.h"
#include "records/report/line_figures.h"
#include "records/report/report_html.h"
#include "records/utc_time.h"
#include "lumo_version.h"
#include "records/summary.h"

namespace lumo::cli::records {

using namespace lumo::runs;

namespace {

int Import(const std::string& file, RecordStore& store, std::ostream& out, std::ostream& err) {
    std::vector<BrokenLine> broken;
    std::vector<Record> records;
    try {
        records = ReadJournal(file, broken);
        // Each ID once, in its furthest state; the store's rule makes a second import a no-op.
        for (const Record& r : records) store.Put(r);
    } catch (const StoreError& e) {
        err << "lumo-flash: " << e.what() << '\n';
        return kExitFailed;
    }
    out << "Imported " << records.size() << " record" << (records.size() == 1 ? "" : "s")
        << " from " << file << " into " << store.Where() << ".\n";
    if (broken.empty()) return kExitSuccess;
    constexpr std::size_t kSaid = 5;
    for (std::size_t i = 0; i < broken.size() && i < kSaid; ++i) {
        err << "lumo-flash: " << file << ", line " << broken[i].number << ": not a record ("
            << broken[i].why << "); left out\n";
    }
    const std::size_t bad = broken.size();
    err << "lumo-flash: " << bad << " line" << (bad == 1 ? " is" : "s are")
        << " not a record and " << (bad == 1 ? "was" : "were") << " left out (line "
        << broken.front().number << ": " << broken.front().why << ")\n";
    return kExitFailed;
}

// The filters as the command line took them, for the report's cover.
std::vector<std::pair<std::string, std::string>> FiltersOf(const RecordsCommandOptions& o) {
    std::vector<std::pair<std::string, std::string>> filters;
    const auto add = [&](const char* option, const std::optional<std::string>& value) {
        if (value) filters.emplace_back(option, *value);
    };
    add("--serial", o.serial);
    add("--unit", o.unit);
    add("--station", o.station);
    add("--outcome", o.outcome);
    add("--since", o.since);
    return filters;
}

int Report(const RecordsCommandOptions& options, const RecordFilter& filter, RecordStore& store,
           std::ostream& out, std::ostream& err) {
    const std::string& file = *options.report_file;
    LineFigures figures;
    try {
        figures = store.Figures(filter);
    } catch (const StoreError& e) {
        err << "lumo-flash: " << e.what() << '\n';
        return kExitFailed;
    }
    const ReportCover cover{store.Where(), FiltersOf(options), NowUtc(), LUMO_VERSION};
    std::ofstream html(std::filesystem::path(std::u8string(file.begin(), file.end())),
                       std::ios::binary | std::ios::trunc);
    if (html) WriteReport(html, figures, cover);
    html.close();
    if (!html) {
        err << "lumo-flash: cannot write the report " << file << '\n';
        return kExitFailed;
    }
    out << "Report of " << figures.records << " attempt" << (figures.records == 1 ? "" : "s")
        << " written to " << file << ".\n";
    return kExitSuccess;
}

// Rewrites the board, whole: a screen that reloads it mid-write still reads the last page.
// Windows refuses to replace a file another program has open for a moment: tried again.
bool ReplaceBoard(const std::string& file, const BoardFigures& board, const BoardCover& cover) {
    const std::filesystem::path path(std::u8string(file.begin(), file.end()));
    std::filesystem::path part = path;
    part += ".part";
    {
        std::ofstream html(part, std::ios::binary | std::ios::trunc);
        if (html) WriteBoard(html, board, cover);
        html.close();
        if (!html) return false;
    }
    std::error_code error;
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::filesystem::rename(part, path, error);
        if (!error) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::remove(part, error);
    return false;
}

// The board: the window's records read afresh and the page replaced, every `every_s` seconds
// until the program is stopped (once when 0). A store out of reach for a while is said and
// tried again at the next period; the page left as it was shows its age.
int Board(const RecordsCommandOptions& options, RecordFilter filter, RecordStore& store,
          std::ostream& out, std::ostream& err) {
    const std::string window = options.since.value_or("8h");
    const std::optional<std::int64_t> window_ms = SinceDurationMs(window);
    filter.limit = 0;
    for (bool first = true;; first = false) {
        const auto now = std::chrono::system_clock::now();
        const std::int64_t now_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        if (window_ms) filter.since = FormatUtc(now - std::chrono::milliseconds(*window_ms));
        int status = kExitSuccess;
        try {
            const BoardFigures board = SumBoard(store.Find(filter), now_ms);
            const BoardCover cover{store.Where(), FormatUtc(now), now_ms, window,
                                   options.every_s, LUMO_VERSION};
            if (!ReplaceBoard(*options.board_file, board, cover)) {
                err << "lumo-flash: cannot write the board " << *options.board_file << '\n';
                status = kExitFailed;
            } else if (first) {
                out << "The board is in " << *options.board_file;
                if (options.every_s) out << ", rewritten every " << options.every_s << " s";
                out << ".\n" << std::flush;
            }
        } catch (const StoreError& e) {
            err << "lumo-flash: " << e.what() << '\n';
            status = kExitFailed;
        }
        if (options.every_s == 0) return status;
        std::this_thread::sleep_for(std::chrono::seconds(options.every_s));
    }
}

int RunRecords(const RecordsCommandOptions& options, const std::optional<std::string>& target,
               const RecordsPlatform& platform, std::ostream& out, std::ostream& err) {
    if (options.sync) {
        if (!target || (KindOf(*target) != TargetKind::kPostgres && !IsOdbcTarget(*target))) {
            err << "lumo-flash: records --sync delivers the queue of a database: give it with "
                   "--records postgresql://...\n";
            return kExitUsage;
        }
        if (!platform.sync) {
            err << "lumo-flash: records --sync is available on Linux only.\n";
            return kExitUsage;
        }
        return platform.sync(*target, out, err);
    }
    OpenedRecords opened = platform.open(target);
    if (!opened.error.empty()) {
        err << opened.error << '\n';
        return kExitUsage;
    }
    if (!opened.store) {
        err << (opened.warning.empty() ? "lumo-flash: records are off (--records none)."
                                       : opened.warning)
            << '\n';
        return kExitUsage;
    }
    // Opening made or migrated the schema where it was missing or older.
    if (options.init) {
        out << "The records schema of " << opened.store->Where() << " is current.\n";
        return kExitSuccess;
    }
    if (options.import_file) return Import(*options.import_file, *opened.store, out, err);

    RecordFilter filter;
    filter.serial = options.serial;
    filter.unit = options.unit;
    filter.station = options.station;
    filter.outcome = options.outcome;
    filter.since = options.since;
    if (options.board_file) return Board(options, filter, *opened.store, out, err);
    // A while back ("8h") is from now.
    if (const auto back_ms = options.since ? SinceDurationMs(*options.since) : std::nullopt) {
        filter.since =
            FormatUtc(std::chrono::system_clock::now() - std::chrono::milliseconds(*back_ms));
    }
    filter.limit = options.summary || options.not_updated ? 0 : options.limit;
    if (options.report_file) {
        filter.limit = 0;
        return Report(options, filter, *opened.store, out, err);
    }
    const OutputForm form = options.json  ? OutputForm::kJson
                            : options.csv ? OutputForm::kCsv
                                          : OutputForm::kTable;
    // The table quotes serials as the devices reported them: shown escaped. JSON and CSV
    // quote by their own rules.
    EscapedLines escaped(out);
    std::ostream table(&escaped);
    std::ostream& shown = form == OutputForm::kTable ? table : out;
    try {
        std::vector<Record> found = opened.store->Find(filter);
        if (options.not_updated) {
            // A unit's last attempt is known only from all of its matching ones.
            found = NotUpdated(found);
            if (options.limit && found.size() > options.limit) found.resize(options.limit);
        }
        if (options.summary) {
            PrintSummary(shown, Summarize(found), form);
        } else {
            PrintRecords(shown, found, form);
        }
        shown.flush();
    } catch (const StoreError& e) {
        err << "lumo-flash: " << e.what() << '\n';
        return kExitFailed;
    }
    return kExitSuccess;
}

}  // namespace

RecordsPlatform JournalRecordsPlatform() { return {OpenJournalTarget, nullptr}; }

int RunRecordsCommand(const RecordsCommandOptions& options,
                      const std::optional<std::string>& target, const RecordsPlatform& platform,
                      std::ostream& out, std::ostream& err) {
    // Whatever a store or the memory runs into ends the command with one line, never the
    // program: a store's own errors are said where they are met, with what was being done.
    try {
        return RunRecords(options, target, platform, out, err);
    } catch (const StoreError& e) {
        err << "lumo-flash: " << e.what() << '\n';
    } catch (const std::bad_alloc&) {
        err << "lumo-flash: out of memory\n";
    } catch (const std::exception& e) {
        err << "lumo-flash: records: " << e.what() << '\n';
    } catch (...) {
        err << "lumo-flash: records: an unexpected error\n";
    }
    return kExitFailed;
}

}  // namespace lumo::cli::records
