/*
 * Turns the records target a run is given into an open store. No target means the default SQLite
 * file under the data folder, a path means a named SQLite file, the none and journal kinds go to
 * OpenJournalTarget, and a PostgreSQL URL becomes a DeliveringStore fronted by the local outbox.
 * Failures come back in OpenedRecords as an error line or as a warning line. SyncOutbox serves
 * records --sync: it delivers one URL's queue in the calling thread and maps the outcome to an
 * exit code.
 */
#include "records/sql/open_records.h"

#include <ostream>

#include "records/pg_target.h"
#include "records/sql/record_row.h"
#include "records/sql/sqlite_store.h"

namespace lumo::records {

namespace {

std::string Say(const std::string& line) { return "lumo-flash: " + line; }

// An empty `why` from MakeFolders means the folder is there, and any text is its reason. The
// outbox is always folder/outbox.db, the file that SyncOutbox and the queued warning also name.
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
    // Reading needs no outbox: it opens a plain PgStore, and its failures, unreachable or not, are
    // errors.
    if (settings.purpose == OpenFor::kRead) {
        try {
            auto store = std::make_unique<PgStore>(url);
            SettleInterrupted(*store);
            opened.store = std::move(store);
        } catch (const StoreError& e) {
            opened.error = Say(e.what());
        }
        return opened;
    }
    std::unique_ptr<PgStore> database;
    std::string unreachable;
    // For writing, an unreachable server is no error: its message is kept and the store is built
    // with no connection, queueing in the outbox. Any other StoreError, such as a refused login or
    // a newer schema, ends the opening.
    try {
        database = std::make_unique<PgStore>(url);
    } catch (const StoreUnreachable& e) {
        unreachable = e.what();
    } catch (const StoreError& e) {
        opened.error = Say(e.what());
        return opened;
    }
    std::string why;
    auto outbox = OpenOutbox(settings.data_folder, why);
    // An outbox is needed even when the server answers, since it may go away during the run.
    // Without one, both cases are errors, worded by whether the connect failed too.
    if (!outbox) {
        if (!database) {
            opened.error = Say(unreachable + ", and there is no outbox to queue records in: " + why);
            return opened;
        }
        opened.error = Say("records need a local outbox for when " + ShownTarget(url) +
                           " is out of reach, and it cannot be opened: " + why);
        return opened;
    }
    // When reachable, DeliverNow tries to empty the queue in this thread before the run. When not,
    // StartedQueueing pushes the first try out by the first backoff and marks the outage as
    // already said, so the warning below is not said a second time by the delivery.
    const bool reachable = database != nullptr;
    auto store = std::make_unique<DeliveringStore>(url, std::move(database), std::move(outbox),
                                                   settings.notice, settings.pacing);
    if (reachable) {
        // What earlier runs queued goes first; then rows of runs that died are settled.
        store->DeliverNow();
        try {
            SettleInterrupted(*store);
        } catch (const StoreError&) {
            // Out of reach since: settled by a later run.
        }
    } else {
        // Said here, before the run, with what earlier runs left queued.
        store->StartedQueueing();
        // A count that cannot be read is shown as 0.
        std::size_t queued = 0;
        try {
            queued = store->Queued();
        } catch (const StoreError&) {
        }
        opened.warning = Say(unreachable + "; records are queued in " + settings.data_folder +
                             "/outbox.db (" + std::to_string(queued) +
                             " so far) and delivered when it is back");
    }
    opened.store = std::move(store);
    return opened;
}

// `given` tells a path the user named from the default one: the named file failing is an error,
// the default only a warning that records are not kept.
OpenedRecords OpenSqlite(const std::string& path, bool given) {
    OpenedRecords opened;
    try {
        auto store = std::make_unique<SqliteStore>(path);
        SettleInterrupted(*store);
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
        // An empty data folder reads as no home folder; either failure gives a warning and no
        // store.
        const std::string why = folder.empty() ? "no home folder" : MakeFolders(folder);
        if (!why.empty()) {
            OpenedRecords opened;
            opened.warning = Say("warning: records are not kept: cannot make " +
                                 (folder.empty() ? std::string("their folder") : folder) + ": " +
                                 why);
            return opened;
        }
        return OpenSqlite(folder + "/records.db", false);
    }
    switch (KindOf(*target)) {
        case TargetKind::kNone:
        case TargetKind::kJournal: return OpenJournalTarget(target);
        case TargetKind::kPostgres: return OpenPostgres(*target, settings);
        // kSqlite leaves the switch and is opened below as a named SQLite file.
        case TargetKind::kSqlite: break;
    }
    return OpenSqlite(*target, true);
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
    std::string why;
    auto outbox = OpenOutbox(data_folder, why);
    if (!outbox) {
        err << Say("no records outbox to deliver: " + why) << '\n';
        return kSyncUndelivered;
    }
    // The store gets no connection and no delivery thread, so DeliverNow connects and delivers in
    // this thread. The notice keeps only the last line said, which is the reason shown when
    // records are left.
    std::string said;
    DeliveringStore store(url, nullptr, std::move(outbox),
                          [&](const std::string& line) { said = line; });
    const std::string target = ShownTarget(url);
    // Counted before delivering, through a second Outbox on the same file, so the last line can
    // report it. A count that fails reads as 0.
    const std::size_t before = [&] {
        try {
            return Outbox(data_folder + "/outbox.db").Queued(target);
        } catch (const StoreError&) {
            return std::size_t{0};
        }
    }();
    std::size_t left = 0;
    try {
        left = store.DeliverNow();
    } catch (const StoreError& e) {
        err << Say(e.what()) << '\n';
        return kSyncUndelivered;
    }
    // Any record left is reported as undelivered, with the store's own last line or, when it said
    // none, a plain unreachable line.
    if (left) {
        err << (said.empty() ? Say("records database " + target + " cannot be reached") : said)
            << '\n';
        return kSyncUndelivered;
    }
    // A `before` of 1 prints "1 queued record"; any other count, 0 included, prints "records".
    out << "Delivered " << before << " queued record" << (before == 1 ? "" : "s") << " to "
        << target << ".\n";
    return kSynced;
}

}  // namespace lumo::records
