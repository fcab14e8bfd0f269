#include "stores/sql/open_records.h"

#include <unistd.h>

#include <ostream>

#include "records/pg_target.h"
#include "records/record_row.h"
#include "stores/sql/sqlite_store.h"

namespace lumo::records {

namespace {

std::string Say(const std::string& line) { return "lumo-flash: " + line; }

// Rows of runs that died are settled as interrupted. A reader that may not write (a lead's
// read-only role) reads them as they are; a run that cannot write them fails as it would on
// its first record.
void SettleRows(RecordStore& store, OpenFor purpose) {
    if (purpose == OpenFor::kRun) {
        SettleInterrupted(store);
        return;
    }
    try {
        SettleInterrupted(store);
    } catch (const StoreUnreachable&) {
        throw;
    } catch (const StoreError&) {
    }
}

std::unique_ptr<Outbox> OpenOutbox(const std::string& folder, std::string& why) {
    if (folder.empty()) {
        why = "no home folder";
        return nullptr;
    }
    why = MakeFolders(folder);
    if (!why.empty()) return nullptr;
    try {
        return std::make_unique<Outbox>(folder + "/outbox.db");
    } catch (const StoreError& e) {
        why = e.what();
        return nullptr;
    }
}

OpenedRecords OpenPostgres(const std::string& url, const OpenSettings& settings) {
    OpenedRecords opened;
    std::string malformed;
    if (!WellFormedPostgresUrl(url, malformed)) {
        opened.error = Say("records database URL " + ShownTarget(url) +
                           " is malformed: " + malformed);
        return opened;
    }
    // A target whose database cannot be told (a service that is not defined) has no queue of
    // its own: refused here, before anything is queued under a name another database shares.
    if (settings.purpose == OpenFor::kRun && !OutboxKey(url, malformed)) {
        opened.error = Say("records database " + ShownTarget(url) +
                           ": cannot tell which database it is: " + malformed);
        return opened;
    }
    if (settings.purpose == OpenFor::kRead) {
        try {
            // A person waits on these: a search over a long history may take its time, but
            // not forever.
            PgLimits limits;
            limits.query = std::chrono::seconds(60);
            auto store = std::make_unique<PgStore>(url, limits);
            SettleRows(*store, OpenFor::kRead);
            opened.store = std::move(store);
        } catch (const StoreError& e) {
            opened.error = Say(e.what());
        }
        return opened;
    }
    // One bounded connect before the run, so that a wrong target is refused before anything
    // is written to a device; everything else that needs the server happens on the delivery's
    // own thread, so that nothing at start waits on it.
    std::unique_ptr<PgStore> database;
    std::string unreachable;
    // The connection made here becomes the delivery's: its waits give up at the store's close
    // as well as at the user's stop.
    const ClosingFlag closing = NewClosingFlag();
    try {
        PgLimits limits = settings.pacing.limits;
        // A copy of the stop: the store outlives the settings it was opened with.
        limits.abandon = [stop = settings.stop_requested, own = limits.abandon, closing] {
            return *closing || (stop && stop()) || (own && own());
        };
        database = std::make_unique<PgStore>(url, limits);
    } catch (const StoreUnreachable& e) {
        unreachable = e.what();
    } catch (const StoreError& e) {
        opened.error = Say(e.what());
        return opened;
    }
    std::string why;
    auto outbox = OpenOutbox(settings.data_folder, why);
    if (!outbox) {
        if (!database) {
            opened.error = Say(unreachable + ", and there is no outbox to queue records in: " + why);
            return opened;
        }
        opened.error = Say("records need a local outbox for when " + ShownTarget(url) +
                           " is out of reach, and it cannot be opened: " + why);
        return opened;
    }
    const bool reachable = database != nullptr;
    std::unique_ptr<DeliveringStore> store;
    try {
        store = std::make_unique<DeliveringStore>(url, std::move(database), std::move(outbox),
                                                  settings.notice, settings.pacing, closing);
    } catch (const StoreError& e) {
        opened.error = Say(e.what());
        return opened;
    }
    std::string left;
    try {
        if (const std::size_t n = store->LeftUnderShownName()) {
            left = Say(std::to_string(n) + (n == 1 ? " record" : " records") +
                       " an earlier lumo-flash queued for " + store->Where() +
                       (n == 1 ? " stays" : " stay") + " queued: that name does not tell their database for certain; "
                       "lumo-flash records --sync --records '" + store->Where() +
                       "' delivers them to the database it reaches");
        }
    } catch (const StoreError&) {
    }
    if (!reachable) {
        // Said here, before the run, with what earlier runs left queued.
        store->StartedQueueing();
        std::size_t queued = 0;
        try {
            queued = store->Queued();
        } catch (const StoreError&) {
        }
        opened.warning = Say(unreachable + "; records are queued in " + settings.data_folder +
                             "/outbox.db (" + std::to_string(queued) +
                             " so far) and delivered when it is back");
    }
    if (!left.empty()) opened.warning += (opened.warning.empty() ? "" : "\n") + left;
    // What earlier runs queued goes first, and rows of runs that died are settled.
    store->StartDelivering();
    opened.store = std::move(store);
    return opened;
}

// Reading a file the user may only read (a lead's copy, a share mounted read-only) opens it
// read-only rather than failing.
bool OnlyReadable(const std::string& path) {
    return access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0 &&
           access(path.c_str(), R_OK) == 0;
}

OpenedRecords OpenSqlite(const std::string& path, bool given, OpenFor purpose) {
    OpenedRecords opened;
    try {
        const bool read_only = purpose == OpenFor::kRead && OnlyReadable(path);
        auto store = std::make_unique<SqliteStore>(
            path, read_only ? SqliteAccess::kReadOnly : SqliteAccess::kReadWrite);
        if (!read_only) SettleRows(*store, purpose);
        opened.store = std::move(store);
    } catch (const StoreError& e) {
        if (given) {
            opened.error = Say(e.what());
        } else {
            opened.warning = Say("warning: records are not kept: ") + e.what();
        }
    }
    return opened;
}

}  // namespace

OpenedRecords OpenRecords(const std::optional<std::string>& target, const OpenSettings& settings) {
    if (!target) {
        const std::string& folder = settings.data_folder;
        const std::string why = folder.empty() ? "no home folder" : MakeFolders(folder);
        if (!why.empty()) {
            OpenedRecords opened;
            opened.warning = Say("warning: records are not kept: cannot make " +
                                 (folder.empty() ? std::string("their folder") : folder) + ": " +
                                 why);
            return opened;
        }
        return OpenSqlite(folder + "/records.db", false, settings.purpose);
    }
    switch (KindOf(*target)) {
        case TargetKind::kNone:
        case TargetKind::kJournal: return OpenJournalTarget(target);
        case TargetKind::kPostgres: return OpenPostgres(*target, settings);
        case TargetKind::kSqlite: break;
    }
    return OpenSqlite(*target, true, settings.purpose);
}

int SyncOutbox(const std::string& url, std::ostream& out, std::ostream& err,
               const std::string& data_folder) {
    std::string malformed;
    if (!WellFormedPostgresUrl(url, malformed)) {
        err << Say("records database URL " + ShownTarget(url) + " is malformed: " +
                   malformed)
            << '\n';
        return kSyncMalformed;
    }
    if (!OutboxKey(url, malformed)) {
        err << Say("records database " + ShownTarget(url) +
                   ": cannot tell which database it is: " + malformed)
            << '\n';
        return kSyncMalformed;
    }
    std::string why;
    auto outbox = OpenOutbox(data_folder, why);
    if (!outbox) {
        err << Say("no records outbox to deliver: " + why) << '\n';
        return kSyncUndelivered;
    }
    std::string said;
    std::unique_ptr<DeliveringStore> store;
    std::size_t before = 0, left = 0;
    const std::string target = ShownTarget(url);
    try {
        store = std::make_unique<DeliveringStore>(url, nullptr, std::move(outbox),
                                                  [&](const std::string& line) { said = line; });
        before = store->Queued();
        left = store->DeliverNow();
    } catch (const StoreError& e) {
        err << Say(e.what()) << '\n';
        return kSyncUndelivered;
    }
    if (left) {
        err << (said.empty() ? Say("records database " + target + " cannot be reached") : said)
            << '\n';
        return kSyncUndelivered;
    }
    out << "Delivered " << before << " queued record" << (before == 1 ? "" : "s") << " to "
        << target << ".\n";
    return kSynced;
}

}  // namespace lumo::records
