// A database target on Windows: each record goes first into a journal of that database's own in
// the data folder (%LOCALAPPDATA%\lumo-tool\outbox-<key>.jsonl, one WriteFile per line), and a
// delivery thread of the store's own takes it from there to the database, at once while the
// server answers, else with backoff until it is back. How far the journal has been delivered is
// kept beside it (<journal>.delivered: a byte offset, saved as the delivery goes, with the
// journal's first line's hash, so that an offset left from a journal deleted or moved is not
// used for a new one). The delivery is the Linux one
// (records/queued_delivery.h) with the journal as its outbox: every wait of it is bounded (see
// OdbcLimits), and a record is never held in memory only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/journal_store.h"
#include "records/queued_delivery.h"
#include "records/record_sink.h"
#include "records/record_store.h"

namespace lumo::records {

using JournalDeliveryPacing = DeliveryTiming;

// Connects to the database; its waits give up when `abandon` says so. Throws StoreError.
using DatabaseOpener =
    std::function<std::unique_ptr<RecordStore>(std::function<bool()> abandon)>;

// The name a target's records are queued under, so that two databases never share a journal:
// a postgresql:// URL or keyword/value string by PgQueueName (its host, port, database, user,
// hostaddr and server options); "odbc:DSN=NAME;..." by every setting but the password, names in
// capitals, in order. None, with `error` saying why (never quoting the target), for a target
// whose database cannot be told here: a service, which the ODBC connection does not carry, or
// settings that cannot be read.
std::optional<std::string> OdbcQueueName(std::string_view target, std::string& error);

// The journal that queues records for the database whose OdbcQueueName is `queue_name`.
std::string OutboxJournalPath(const std::string& data_folder, const std::string& queue_name);

// Rows of runs on this host that died while their records were queued in `journal` and not
// yet delivered become interrupted there (what was delivered is settled in the database when
// the delivery connects). Reads only the part past the delivered mark, never the whole
// journal. How many moved. Throws StoreError.
std::size_t SettleQueuedInterrupted(JournalStore& journal);

class JournalDeliveringStore : public QueuedDelivery {
  public:
    // `database` may be null (out of reach at start): it is connected on the next try.
    JournalDeliveringStore(std::string target, std::unique_ptr<JournalStore> journal,
                           DatabaseOpener open, std::unique_ptr<RecordStore> database,
                           RecordNotice notice, JournalDeliveryPacing pacing = {},
                           ClosingFlag closing = {});
    ~JournalDeliveringStore() override;

    // Appends the record to the journal and wakes the delivery. Throws StoreError when the
    // journal cannot be written.
    void Put(const Record& record) override;
    // The database's rows, with what is still queued here, each ID once in its furthest state.
    std::vector<Record> Find(const RecordFilter& filter) override;
    // Summed by the database where nothing is queued here; else from Find.
    LineFigures Figures(const RecordFilter& filter) override;
    // Records in the journal past what was delivered. Throws StoreError.
    std::size_t Queued() override;
    const std::string& JournalPath() const { return path_; }

  private:
    std::optional<std::size_t> DeliverQueued(bool settle) override;
    void DropConnection() override { database_.reset(); }
    std::string QueuePath() const override { return path_; }

    std::string path_;
    std::unique_ptr<JournalStore> journal_;
    DatabaseOpener open_;
    std::unique_ptr<RecordStore> database_;  // the delivery's own
};

}  // namespace lumo::records
