#include "records/queued_delivery.h"

#include <algorithm>

namespace lumo::records {

namespace {

std::string Records(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

}  // namespace

QueuedDelivery::QueuedDelivery(std::string target, RecordNotice notice, DeliveryTiming timing,
                               ClosingFlag closing)
    : target_(std::move(target)),
      notice_(std::move(notice)),
      timing_(timing),
      retry_(timing.first_retry),
      closing_(closing ? std::move(closing) : NewClosingFlag()) {}

QueuedDelivery::~QueuedDelivery() { StopDelivering(); }

void QueuedDelivery::StopDelivering() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    *closing_ = true;
    wake_.notify_all();
    if (delivery_.joinable()) delivery_.join();
}

void QueuedDelivery::Enqueued() {
    {
        const std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_all();
}

void QueuedDelivery::StartedQueueing() {
    queued_said_ = true;
    failing_ = true;
    next_try_ = Clock::now() + retry_;
    retry_ = std::min(retry_ * 2, timing_.longest_retry);
}

void QueuedDelivery::StartDelivering() {
    {
        const std::lock_guard lock(mutex_);
        pending_ = true;  // what earlier runs left, at once unless the server is known away
    }
    delivery_ = std::thread([this] { DeliveryLoop(); });
}

std::size_t QueuedDelivery::DeliverNow() {
    next_try_ = {};
    Deliver();
    return Queued();
}

void QueuedDelivery::DeliveryLoop() {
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
            // The queue itself failing (busy past its timeout, an I/O error): the records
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

bool QueuedDelivery::Deliver() {
    std::optional<std::size_t> delivered;
    try {
        delivered = DeliverQueued(settle_);
    } catch (const StoreError& e) {
        Failed(e);
        return false;
    }
    if (!delivered) return true;  // nothing was queued, and nothing was to be settled
    settle_ = false;
    retry_ = timing_.first_retry;
    last_error_.clear();
    if (queued_said_) {
        Say("lumo-flash: records database " + target_ + " is back: " + Records(*delivered) +
            " delivered from " + QueuePath());
    }
    queued_said_ = false;
    return true;
}

void QueuedDelivery::Failed(const StoreError& error) {
    DropConnection();
    // A wait given up because the store is closing says nothing of the server: the closing
    // line says what is still queued.
    if (Abandoned()) return;
    settle_ = true;
    next_try_ = Clock::now() + retry_;
    retry_ = std::min(retry_ * 2, timing_.longest_retry);
    if (!queued_said_) {
        queued_said_ = true;
        last_error_ = error.what();
        std::string queued = "records";
        try {
            queued = Records(Queued());
        } catch (const StoreError&) {
        }
        Say("lumo-flash: " + last_error_ + "; " + queued + " queued in " + QueuePath() +
            ", delivered when it is back");
    } else if (last_error_ != error.what()) {
        last_error_ = error.what();
        Say("lumo-flash: " + last_error_);
    }
}

void QueuedDelivery::Say(const std::string& line) {
    if (!notice_) return;
    try {
        notice_(line);
    } catch (...) {
        // A line that cannot be said costs no record.
    }
}

std::string QueuedDelivery::Closing() {
    if (delivery_.joinable()) {
        // The last records were queued moments ago: a server that answers takes them now.
        std::unique_lock lock(mutex_);
        tried_.wait_for(lock, timing_.closing_wait,
                        [&] { return !trying_ && (!pending_ || failing_); });
    }
    // Past the wait, a backlog still going out stops after the record under way: the close
    // takes its bound, not the backlog's time.
    StopDelivering();
    std::size_t queued = 0;
    try {
        queued = Queued();
    } catch (const StoreError& e) {
        return std::string("lumo-flash: ") + e.what();
    }
    if (!queued) return {};
    return "lumo-flash: " + Records(queued) + " still queued in " + QueuePath() + " for " +
           target_ + "; the next lumo-flash with that database, or lumo-flash records --sync "
           "--records URL, delivers them";
}

}  // namespace lumo::records
