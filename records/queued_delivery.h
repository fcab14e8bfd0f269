// The delivery of records queued on local disk to a line's database, on a thread of its own:
// at once while the server answers, else with a doubling backoff until it is back. The writer
// that queues a record never waits on the network, and what a try could not deliver stays
// queued. Both database targets are built on it: the SQLite outbox on Linux
// (stores/sql/delivering_store.h) and the outbox journal on Windows
// (stores/odbc/journal_delivery.h), which say how they queue and deliver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "records/record_sink.h"
#include "records/record_store.h"

namespace lumo::records {

struct DeliveryTiming {
    std::chrono::milliseconds first_retry{1000};  // doubled after each failed try
    std::chrono::milliseconds longest_retry{30000};
    // When the store closes, how long it waits for what is queued to be delivered.
    std::chrono::milliseconds closing_wait{5000};
};

// Set when the store closes: every wait of the delivery gives up, and the delivery stops
// between two records. Made before the store when a connection made for it at opening (before
// the store is there) must give up at its close too.
using ClosingFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosingFlag NewClosingFlag() { return std::make_shared<std::atomic<bool>>(false); }

class QueuedDelivery : public RecordStore {
  public:
    // `target`: the database as ShownTarget names it, in every line said. `closing`: the flag
    // the store sets at its close, or none for one of its own.
    QueuedDelivery(std::string target, RecordNotice notice, DeliveryTiming timing,
                   ClosingFlag closing = {});
    ~QueuedDelivery() override;
    QueuedDelivery(const QueuedDelivery&) = delete;
    QueuedDelivery& operator=(const QueuedDelivery&) = delete;

    std::string Where() const override { return target_; }
    // Waits at most the closing wait for the queue to be delivered, then stops the delivery
    // (between two records, or giving up the wait on the server under way) and says what is
    // left queued.
    std::string Closing() override;

    // The database was out of reach when the store was opened, and the caller said so: the
    // next try waits out the first backoff.
    void StartedQueueing();
    // Delivers from a thread of the store's own from now on: what earlier runs left queued
    // first, and rows of runs that died are settled as interrupted.
    void StartDelivering();
    // Tries now, in the calling thread, whatever the backoff (records --sync). How many
    // records are still queued. Throws StoreError when the queue cannot be read.
    std::size_t DeliverNow();
    // Records queued and not yet delivered. Throws StoreError.
    virtual std::size_t Queued() = 0;

  protected:
    // A record was queued: the delivery wakes.
    void Enqueued();
    // Stops the delivery thread, at once since its waits give up (Abandoned()). Each derived
    // store calls it first in its destructor: the thread calls into it.
    void StopDelivering();
    // The store is closing: the delivery's waits on the server give up, and DeliverQueued
    // stops before its next record (what it delivered stays delivered, the rest queued).
    bool Abandoned() const { return closing_->load(); }

    // Delivers what is queued, connecting first when needed, and settles the rows of runs that
    // died when `settle` says so. How many records went; none when there was nothing to try.
    // Throws StoreError on any failure: the connection is then dropped (DropConnection).
    virtual std::optional<std::size_t> DeliverQueued(bool settle) = 0;
    // A connection that failed once is not trusted again: the next try connects afresh.
    virtual void DropConnection() = 0;
    // Where the queue is kept, for the lines said.
    virtual std::string QueuePath() const = 0;

  private:
    using Clock = std::chrono::steady_clock;
    void DeliveryLoop();
    // One try; on a failure, sets the backoff. Whether all went.
    bool Deliver();
    void Failed(const StoreError& error);
    void Say(const std::string& line);

    std::string target_;
    RecordNotice notice_;
    DeliveryTiming timing_;
    std::chrono::milliseconds retry_;
    Clock::time_point next_try_{};
    bool queued_said_ = false;  // the "records are queued" line of this outage was said
    bool settle_ = true;        // rows of runs that died are to be settled on the next connect
    std::string last_error_;

    std::mutex mutex_;
    std::condition_variable wake_;   // the delivery: records queued, or stop
    std::condition_variable tried_;  // Closing: a try ended
    bool pending_ = false;  // records were queued since the last try began
    bool trying_ = false;   // a try is under way
    bool failing_ = false;  // the last try failed
    bool stop_ = false;
    ClosingFlag closing_;
    std::thread delivery_;
};

}  // namespace lumo::records
