#include "records/sql/delivering_store.h"

#include "records/pg_target.h"

namespace lumo::records {

namespace {

constexpr std::size_t kBatch = 200;

std::string Records(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

}  // namespace

DeliveringStore::DeliveringStore(std::string url, std::unique_ptr<PgStore> database,
                                 std::unique_ptr<Outbox> outbox, RecordNotice notice,
                                 DeliveryPacing pacing)
    : url_(std::move(url)),
      target_(ShownTarget(url_)),
      database_(std::move(database)),
      outbox_(std::move(outbox)),
      notice_(std::move(notice)),
      pacing_(std::move(pacing)),
      retry_(pacing_.first_retry) {
    // Every wait of the delivery ends when the store closes, whatever its own deadline.
    auto own = pacing_.limits.abandon;
    pacing_.limits.abandon = [this, own] { return abandon_.load() || (own && own()); };
}

DeliveringStore::~DeliveringStore() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    abandon_ = true;
    wake_.notify_all();
    if (delivery_.joinable()) delivery_.join();
}

std::string DeliveringStore::Where() const { return target_; }

void DeliveringStore::Put(const Record& record) {
    outbox_->Push(target_, record);
    {
        const std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_all();
}

std::vector<Record> DeliveringStore::Find(const RecordFilter& filter) {
    // A connection of its own: the delivery's belongs to the delivery thread.
    return PgStore(url_, pacing_.limits).Find(filter);
}

void DeliveringStore::StartedQueueing() {
    queued_said_ = true;
    failing_ = true;
    next_try_ = Clock::now() + retry_;
    retry_ = std::min(retry_ * 2, pacing_.longest_retry);
}

void DeliveringStore::StartDelivering() {
    {
        const std::lock_guard lock(mutex_);
        pending_ = true;  // what earlier runs left, at once unless the server is known away
    }
    delivery_ = std::thread([this] { DeliveryLoop(); });
}

std::size_t DeliveringStore::DeliverNow() {
    next_try_ = {};
    Deliver();
    return outbox_->Queued(target_);
}

void DeliveringStore::DeliveryLoop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto due = [&] { return stop_ || (pending_ && Clock::now() >= next_try_); };
        if (pending_ && next_try_ > Clock::now()) {
            wake_.wait_until(lock, next_try_, due);
        } else {
            wake_.wait(lock, due);
        }
        if (stop_) break;
        if (!due()) continue;
        pending_ = false;
        trying_ = true;
        lock.unlock();
        bool delivered = false;
        try {
            delivered = Deliver();
        } catch (const std::exception& e) {
            // The outbox itself failing (busy past its timeout, an I/O error): the records
            // stay where they are, and the next try comes after the backoff.
            Failed(StoreError(e.what()));
        }
        lock.lock();
        trying_ = false;
        failing_ = !delivered;
        // A try that failed leaves the queue as it was: tried again after the backoff.
        if (!delivered) pending_ = true;
        tried_.notify_all();
    }
}

bool DeliveringStore::Deliver() {
    std::size_t delivered = 0;
    try {
        if (!database_) database_ = std::make_unique<PgStore>(url_, pacing_.limits);
        if (settle_) {
            // Back, or first met: rows of runs that died while it was away are settled now.
            SettleInterrupted(*database_);
            settle_ = false;
        }
        for (;;) {
            const auto batch = outbox_->Oldest(target_, kBatch);
            if (batch.empty()) break;
            for (const auto& entry : batch) {
                database_->Put(entry.record);
                outbox_->Remove(entry.seq);
                ++delivered;
            }
        }
    } catch (const StoreError& e) {
        Failed(e);
        return false;
    }
    retry_ = pacing_.first_retry;
    last_error_.clear();
    if (queued_said_) {
        Say("lumo-flash: records database " + target_ + " is back: " + Records(delivered) +
            " delivered from the outbox");
    }
    queued_said_ = false;
    return true;
}

void DeliveringStore::Failed(const StoreError& error) {
    // Connected afresh on the next try, whatever went wrong: a connection that failed once is
    // not trusted again.
    database_.reset();
    settle_ = true;
    next_try_ = Clock::now() + retry_;
    retry_ = std::min(retry_ * 2, pacing_.longest_retry);
    if (!queued_said_) {
        queued_said_ = true;
        last_error_ = error.what();
        std::string queued = "records";
        try {
            queued = Records(outbox_->Queued(target_));
        } catch (const StoreError&) {
        }
        Say("lumo-flash: " + last_error_ + "; " + queued + " queued in " + outbox_->path() +
            ", delivered when it is back");
    } else if (last_error_ != error.what()) {
        last_error_ = error.what();
        Say("lumo-flash: " + last_error_);
    }
}

void DeliveringStore::Say(const std::string& line) {
    if (!notice_) return;
    try {
        notice_(line);
    } catch (...) {
        // A line that cannot be said costs no record.
    }
}

std::string DeliveringStore::Closing() {
    if (delivery_.joinable()) {
        // The last records were queued moments ago: a server that answers takes them now.
        std::unique_lock lock(mutex_);
        tried_.wait_for(lock, pacing_.closing_wait, [&] {
            return !trying_ && (!pending_ || failing_);
        });
    }
    std::size_t queued = 0;
    try {
        queued = outbox_->Queued(target_);
    } catch (const StoreError& e) {
        return std::string("lumo-flash: ") + e.what();
    }
    if (!queued) return {};
    return "lumo-flash: " + Records(queued) + " still queued in " + outbox_->path() + " for " +
           target_ + "; the next lumo-flash with that database, or lumo-flash records --sync "
           "--records URL, delivers them";
}

}  // namespace lumo::records
