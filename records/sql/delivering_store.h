// A PostgreSQL target as the update runs use it: each record goes first into the local outbox,
// one short write to disk, and a delivery thread of the store's own takes it from there to the
// database: at once while the server answers, else with backoff until it is back. The writer
// that hands records in never waits on the network, every wait of the delivery is bounded (see
// PgLimits), and a record is never held in memory only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "records/record_sink.h"
#include "records/sql/outbox.h"
#include "records/sql/pg_store.h"

namespace lumo::records {

struct DeliveryPacing {
    std::chrono::milliseconds first_retry{1000};  // doubled after each failed try
    std::chrono::milliseconds longest_retry{30000};
    PgLimits limits{};  // each connect and statement of the delivery
    // When the store closes, how long it waits for what is queued to be delivered.
    std::chrono::milliseconds closing_wait{5000};
};

class DeliveringStore : public RecordStore {
  public:
    // `database` may be null (out of reach at start): it is connected on the next try.
    DeliveringStore(std::string url, std::unique_ptr<PgStore> database,
                    std::unique_ptr<Outbox> outbox, RecordNotice notice,
                    DeliveryPacing pacing = {});
    // Stops the delivery thread: at once, since its waits are given up when it is told to.
    ~DeliveringStore() override;
    DeliveringStore(const DeliveringStore&) = delete;
    DeliveringStore& operator=(const DeliveringStore&) = delete;

    std::string Where() const override;
    // Queues the record in the outbox and wakes the delivery. Throws StoreError when the
    // outbox cannot be written.
    void Put(const Record& record) override;
    std::vector<Record> Find(const RecordFilter& filter) override;
    // Waits at most the closing wait for the queue to be delivered; what is left is said.
    std::string Closing() override;

    // The database was out of reach when the store was opened, and the caller said so: the
    // next try waits out the first backoff.
    void StartedQueueing();

    // Delivers from a thread of the store's own from now on: what earlier runs left queued
    // first, and rows of runs that died are settled as interrupted.
    void StartDelivering();

    // Tries now, in the calling thread, whatever the backoff (records --sync). How many
    // records are still queued.
    std::size_t DeliverNow();
    std::size_t Queued() { return outbox_->Queued(target_); }

  private:
    using Clock = std::chrono::steady_clock;
    void DeliveryLoop();
    // Delivers the queue for this target; on a failure, sets the backoff. Whether all went.
    bool Deliver();
    void Failed(const StoreError& error);
    void Say(const std::string& line);

    std::string url_, target_;
    std::unique_ptr<PgStore> database_;  // the delivery's own
    std::unique_ptr<Outbox> outbox_;     // shared by both threads (SQLite serialises them)
    RecordNotice notice_;
    DeliveryPacing pacing_;
    std::chrono::milliseconds retry_;
    Clock::time_point next_try_{};
    bool queued_said_ = false;  // the "records are queued" line of this outage was said
    bool settle_ = true;        // rows of runs that died are to be settled on the next connect
    std::string last_error_;

    std::mutex mutex_;
    std::condition_variable wake_;  // the delivery: records queued, or stop
    std::condition_variable tried_;  // Closing: a try ended
    bool pending_ = false;  // records were queued since the last try began
    bool trying_ = false;   // a try is under way
    bool failing_ = false;  // the last try failed
    bool stop_ = false;
    std::atomic<bool> abandon_{false};  // the delivery's waits give up
    std::thread delivery_;
};

}  // namespace lumo::records
