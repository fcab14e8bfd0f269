// A database target on Windows: each record goes first into a journal of that database's own in
// the data folder (%LOCALAPPDATA%\lumo-tool\outbox-<key>.jsonl, one WriteFile per line), and a
// delivery thread of the store's own takes it from there to the database, at once while the
// server answers, else with backoff until it is back. How far the journal has been delivered is
// kept beside it (<journal>.delivered, a byte offset). The shape of the Linux DeliveringStore,
// with the journal as its outbox: the writer never waits on the network, every wait of the
// delivery is bounded (see OdbcLimits), and a record is never held in memory only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/journal_store.h"
#include "records/record_sink.h"
#include "records/record_store.h"

namespace lumo::records {

struct JournalDeliveryPacing {
    std::chrono::milliseconds first_retry{1000};  // doubled after each failed try
    std::chrono::milliseconds longest_retry{30000};
    // When the store closes, how long it waits for what is queued to be delivered.
    std::chrono::milliseconds closing_wait{5000};
};

// Connects to the database; its waits give up when `abandon` says so. Throws StoreError.
using DatabaseOpener =
    std::function<std::unique_ptr<RecordStore>(std::function<bool()> abandon)>;

// The journal that queues records for the database `target` (as ShownTarget names it).
std::string OutboxJournalPath(const std::string& data_folder, const std::string& target);

class JournalDeliveringStore : public RecordStore {
  public:
    // `database` may be null (out of reach at start): it is connected on the next try.
    JournalDeliveringStore(std::string target, std::unique_ptr<JournalStore> journal,
                           DatabaseOpener open, std::unique_ptr<RecordStore> database,
                           RecordNotice notice, JournalDeliveryPacing pacing = {});
    // Stops the delivery thread: at once, since its waits are given up when it is told to.
    ~JournalDeliveringStore() override;
    JournalDeliveringStore(const JournalDeliveringStore&) = delete;
    JournalDeliveringStore& operator=(const JournalDeliveringStore&) = delete;

    std::string Where() const override { return target_; }
    // Appends the record to the journal and wakes the delivery. Throws StoreError when the
    // journal cannot be written.
    void Put(const Record& record) override;
    // The database's rows, with what is still queued here, each ID once in its furthest state.
    std::vector<Record> Find(const RecordFilter& filter) override;
    // Waits at most the closing wait for the queue to be delivered; what is left is said.
    std::string Closing() override;

    // The database was out of reach when the store was opened, and the caller said so.
    void StartedQueueing();
    // Delivers from a thread of the store's own from now on, what earlier runs left first.
    void StartDelivering();
    // Tries now, in the calling thread, whatever the backoff (records --sync). How many
    // records are still queued. Throws StoreError when the journal cannot be read.
    std::size_t DeliverNow();
    // Records in the journal past what was delivered. Throws StoreError.
    std::size_t Queued();
    const std::string& JournalPath() const { return path_; }

  private:
    using Clock = std::chrono::steady_clock;
    void DeliveryLoop();
    bool Deliver();
    void Failed(const StoreError& error);
    void Say(const std::string& line);

    std::string target_, path_;
    std::unique_ptr<JournalStore> journal_;
    DatabaseOpener open_;
    std::unique_ptr<RecordStore> database_;  // the delivery's own
    RecordNotice notice_;
    JournalDeliveryPacing pacing_;
    std::chrono::milliseconds retry_;
    Clock::time_point next_try_{};
    bool queued_said_ = false;
    bool settle_ = true;
    std::string last_error_;

    std::mutex mutex_;
    std::condition_variable wake_, tried_;
    bool pending_ = false, trying_ = false, failing_ = false, stop_ = false;
    std::atomic<bool> abandon_{false};
    std::thread delivery_;
};

}  // namespace lumo::records
