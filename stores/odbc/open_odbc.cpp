#include "stores/odbc/open_odbc.h"

#include <filesystem>
#include <ostream>

#include "records/pg_target.h"

namespace lumo::records {

namespace {

std::string Say(const std::string& line) { return "lumo-flash: " + line; }

DatabaseOpener Opener(const OdbcTarget& target, const OdbcOpenSettings& settings) {
    return [target, limits = settings.limits, odbc = settings.odbc](std::function<bool()> abandon) {
        OdbcLimits bounded = limits;
        bounded.abandon = [abandon, own = limits.abandon] {
            return (abandon && abandon()) || (own && own());
        };
        return std::make_unique<OdbcStore>(odbc, target, bounded);
    };
}

// The target as the driver takes it, and in `queue_key` the name its records are queued under.
std::optional<OdbcTarget> TargetOf(const std::string& target, const OdbcOpenSettings& settings,
                                   std::string& error, std::string& queue_key) {
    std::string why;
    auto made = MakeOdbcTarget(target, settings.driver, why);
    // An odbc: target's settings may hold a password: none of it is shown.
    const std::string shown = IsOdbcTarget(target) ? std::string("odbc:...") : ShownTarget(target);
    if (!made) {
        error = Say("records target " + shown + " cannot be used: " + why);
        return made;
    }
    // The journal's key: a target whose database cannot be told here is refused.
    const auto key = OdbcQueueName(target, why);
    if (!key) {
        error = Say("records target " + shown + " cannot be used here: it has " + why);
        return std::nullopt;
    }
    queue_key = *key;
    return made;
}

}  // namespace

OpenedRecords OpenOdbcRecords(const std::string& target, const OdbcOpenSettings& settings) {
    OpenedRecords opened;
    std::string queue_key;
    const auto odbc_target = TargetOf(target, settings, opened.error, queue_key);
    if (!odbc_target) return opened;
    const DatabaseOpener open = Opener(*odbc_target, settings);
    const std::string journal_path =
        settings.data_folder.empty() ? std::string()
                                     : OutboxJournalPath(settings.data_folder, queue_key);
    if (settings.for_reading) {
        try {
            OdbcOpenSettings reading = settings;
            // A person waits on these: a search over a long history may take its time, but not
            // forever.
            reading.limits.query = std::max(reading.limits.query, std::chrono::milliseconds(60000));
            auto database = Opener(*odbc_target, reading)(nullptr);
            try {
                SettleInterrupted(*database);
            } catch (const StoreUnreachable&) {
                throw;
            } catch (const StoreError&) {
                // A lead's role that may only read reads the rows as they are.
            }
            std::error_code ec;
            if (journal_path.empty() ||
                !std::filesystem::exists(
                    std::filesystem::path(std::u8string(journal_path.begin(), journal_path.end())),
                    ec)) {
                opened.store = std::move(database);
                return opened;
            }
            // Its search shows what this PC still has queued too, over a connection of its own.
            database.reset();
            opened.store = std::make_unique<JournalDeliveringStore>(
                odbc_target->where, std::make_unique<JournalStore>(journal_path),
                Opener(*odbc_target, reading), nullptr, nullptr);
        } catch (const StoreError& e) {
            opened.error = Say(e.what());
        }
        return opened;
    }
    // One bounded connect before the run, so that a wrong target, a driver that is not
    // installed or a data source that is not PostgreSQL is refused before anything is written to
    // a device; everything else that needs the server happens on the delivery's own thread.
    std::unique_ptr<RecordStore> database;
    std::string unreachable;
    // The connection made here becomes the delivery's: its waits give up at the store's close
    // as well as at the user's stop.
    const ClosingFlag closing = NewClosingFlag();
    try {
        database = open([stop = settings.stop_requested, closing] {
            return *closing || (stop && stop());
        });
    } catch (const StoreUnreachable& e) {
        unreachable = e.what();
    } catch (const StoreError& e) {
        opened.error = Say(e.what());
        return opened;
    }
    const std::string why =
        settings.data_folder.empty() ? "no home folder" : MakeFolders(settings.data_folder);
    std::unique_ptr<JournalStore> journal;
    std::string journal_error = why;
    if (why.empty()) {
        try {
            journal = std::make_unique<JournalStore>(journal_path, settings.notice);
            SettleQueuedInterrupted(*journal);
        } catch (const StoreError& e) {
            journal.reset();
            journal_error = e.what();
        }
    }
    if (!journal) {
        opened.error = Say("records need a local journal for when " + odbc_target->where +
                           " is out of reach, and it cannot be opened: " + journal_error);
        return opened;
    }
    const bool reachable = database != nullptr;
    auto store = std::make_unique<JournalDeliveringStore>(odbc_target->where, std::move(journal),
                                                          open, std::move(database),
                                                          settings.notice, settings.pacing,
                                                          closing);
    if (!reachable) {
        store->StartedQueueing();
        std::size_t queued = 0;
        try {
            queued = store->Queued();
        } catch (const StoreError&) {
        }
        opened.warning = Say(unreachable + "; records are queued in " + journal_path + " (" +
                             std::to_string(queued) + " so far) and delivered when it is back");
    }
    store->StartDelivering();
    opened.store = std::move(store);
    return opened;
}

int SyncOdbcOutbox(const std::string& target, std::ostream& out, std::ostream& err,
                   const OdbcOpenSettings& settings) {
    std::string error, queue_key;
    const auto odbc_target = TargetOf(target, settings, error, queue_key);
    if (!odbc_target) {
        err << error << '\n';
        return 3;
    }
    if (settings.data_folder.empty()) {
        err << Say("no records outbox to deliver: no home folder") << '\n';
        return 1;
    }
    const std::string journal_path = OutboxJournalPath(settings.data_folder, queue_key);
    std::unique_ptr<JournalStore> journal;
    try {
        journal = std::make_unique<JournalStore>(journal_path, settings.notice);
    } catch (const StoreError& e) {
        err << Say(e.what()) << '\n';
        return 1;
    }
    std::string said;
    JournalDeliveringStore store(odbc_target->where, std::move(journal),
                                 Opener(*odbc_target, settings), nullptr,
                                 [&](const std::string& line) { said = line; });
    std::size_t before = 0, left = 0;
    try {
        before = store.Queued();
        left = store.DeliverNow();
    } catch (const StoreError& e) {
        err << Say(e.what()) << '\n';
        return 1;
    }
    if (left) {
        err << (said.empty() ? Say("records database " + odbc_target->where + " cannot be reached")
                             : said)
            << '\n';
        return 1;
    }
    out << "Delivered " << before << " queued record" << (before == 1 ? "" : "s") << " to "
        << odbc_target->where << ".\n";
    return 0;
}

}  // namespace lumo::records
