/*
 * Works out which kind of store a records target names, and opens the journal store that this
 * portable code supports. OpenJournalTarget takes an explicit target, or else records.jsonl in the
 * default data folder, which it creates first. It opens a JournalStore, settles rows whose writer
 * is gone, and reports a failure as an error for an explicit target and as a warning for the
 * default. SinkFor then wraps the opened store, or its absence, in a sink.
 */
#include "records/records_target.h"

#include <filesystem>

#include "records/journal_store.h"
#include "records/pg_target.h"
#include "records/this_process.h"

namespace lumo::records {

namespace {

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

class NullSink : public RecordSink {
  public:
    void Started(const Record&) override {}
    void Ended(const Record&) override {}
};

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

}  // namespace

// Checked in this order, so a PostgreSQL target counts as one even if it ends in .jsonl.
TargetKind KindOf(std::string_view target) {
    if (target == "none") return TargetKind::kNone;
    if (IsPostgresTarget(target)) return TargetKind::kPostgres;
    if (EndsWith(target, ".jsonl")) return TargetKind::kJournal;
    // Any other target is taken as a SQLite path.
    return TargetKind::kSqlite;
}

bool IsOdbcTarget(std::string_view target) { return target.starts_with("odbc:"); }

std::string MakeFolders(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(std::u8string(folder.begin(), folder.end())), ec);
    return ec ? ec.message() : std::string();
}

OpenedRecords OpenJournalTarget(const std::optional<std::string>& target) {
    OpenedRecords opened;
    std::string path;
    if (target) {
        switch (KindOf(*target)) {
            // "none" gives no store, no error and no warning: records are off.
            case TargetKind::kNone: return opened;
            case TargetKind::kJournal: path = *target; break;
            default:
                opened.error = "lumo-flash: records target " + ShownTarget(*target) +
                               ": this build keeps records in a .jsonl journal only (SQLite "
                               "and PostgreSQL are in the Linux build)";
                return opened;
        }
    } else {
        const std::string folder = DefaultDataFolder();
        // An empty folder means there is no home folder; otherwise why holds create_directories'
        // message, which is empty on success.
        const std::string why = folder.empty() ? "no home folder" : MakeFolders(folder);
        if (!why.empty()) {
            opened.warning = "lumo-flash: warning: records are not kept: cannot make " +
                             (folder.empty() ? std::string("their folder") : folder) + ": " + why;
            return opened;
        }
        path = folder + kSeparator + "records.jsonl";
    }
    try {
        auto store = std::make_unique<JournalStore>(path);
        SettleInterrupted(*store);
        opened.store = std::move(store);
    } catch (const std::exception& e) {
        // StoreError, and a path the system cannot take (std::filesystem's conversions).
        (target ? opened.error : opened.warning) =
            std::string("lumo-flash: ") + (target ? "" : "warning: records are not kept: ") +
            e.what();
    }
    return opened;
}

std::unique_ptr<RecordSink> SinkFor(std::unique_ptr<RecordStore> store, RecordNotice notice) {
    // With no store, every Started and Ended call is dropped.
    if (!store) return std::make_unique<NullSink>();
    return std::make_unique<AsyncRecordSink>(std::move(store), std::move(notice));
}

}  // namespace lumo::records
