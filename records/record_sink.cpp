#include "records/record_sink.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>

namespace lumo::records {

namespace {

// A failing write is tried again after this, doubling up to the longest.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{5000};
// How long a close waits on a store whose last write failed.
constexpr std::chrono::milliseconds kFailingCloseWait{2000};

}  // namespace

RecordNotice NoticeOnStderr() {
    return [](const std::string& line) { std::cerr << line + "\n" << std::flush; };
}

struct AsyncRecordSink::Shared {
    std::unique_ptr<RecordStore> store;
    RecordNotice notice;
    std::mutex mutex;
    std::condition_variable wake;     // the writer: work, or stop
    std::condition_variable written;  // Flush and the destructor: progress
    std::deque<Record> queue;
    bool busy = false;  // the writer holds the queue's front in the store
    bool stop = false;
    bool finished = false;
    std::string last_error;
    bool lost_said = false;  // the writer has said what it could not write

    std::string LostLine(std::size_t lost) const {
        return "lumo-flash: " + std::to_string(lost) + " record" + (lost == 1 ? "" : "s") +
               " could not be written to " + store->Where();
    }

    void Say(const std::string& line) {
        if (!notice || line.empty()) return;
        try {
            notice(line);
        } catch (...) {
            // A line that cannot be said costs no record.
        }
    }

    // What the store says at its close, or why it cannot.
    std::string StoreClosing() {
        try {
            return store->Closing();
        } catch (const std::exception& e) {
            return std::string("lumo-flash: ") + e.what();
        }
    }

    // When to call the store's background work again; none on a failure, which it reports
    // when it is next written to.
    std::optional<std::chrono::milliseconds> StoreIdle() {
        try {
            return store->Idle();
        } catch (const std::exception& e) {
            ReportOnce(e.what());
            return kLongestRetry;
        }
    }

    // Called without the lock held; last_error is read by the closing thread too.
    void ReportOnce(const std::string& why) {
        {
            const std::lock_guard lock(mutex);
            if (last_error == why) return;
            last_error = why;
        }
        Say("lumo-flash: " + why + " (trying again)");
    }

    // Writes the front record; on a failure says why once per distinct reason.
    bool Write(const Record& record) {
        // Whatever a store throws, the writer goes on: it ending would take every record
        // after this one with it.
        try {
            store->Put(record);
            const std::lock_guard lock(mutex);
            last_error.clear();
            return true;
        } catch (const std::exception& e) {
            ReportOnce(e.what());
            return false;
        } catch (...) {
            ReportOnce("records cannot be written to " + store->Where());
            return false;
        }
    }

    void Run() {
        std::unique_lock lock(mutex);
        auto retry = kFirstRetry;
        for (;;) {
            if (queue.empty()) {
                if (stop) break;
                lock.unlock();
                const auto again = StoreIdle();
                lock.lock();
                const auto ready = [&] { return stop || !queue.empty(); };
                if (again) {
                    wake.wait_for(lock, *again, ready);
                } else {
                    wake.wait(lock, ready);
                }
                continue;
            }
            const Record record = queue.front();
            busy = true;
            lock.unlock();
            const bool ok = Write(record);
            lock.lock();
            busy = false;
            if (ok) {
                queue.pop_front();
                retry = kFirstRetry;
                written.notify_all();
                continue;
            }
            if (stop) break;  // closing: what is left is said below
            wake.wait_for(lock, retry, [&] { return stop; });
            retry = std::min(retry * 2, kLongestRetry);
        }
        const std::size_t lost = queue.size();
        lost_said = true;
        lock.unlock();
        if (lost) Say(LostLine(lost));
        Say(StoreClosing());
        lock.lock();
        finished = true;
        written.notify_all();
    }
};

AsyncRecordSink::AsyncRecordSink(std::unique_ptr<RecordStore> store, RecordNotice notice,
                                 std::chrono::milliseconds close_wait)
    : shared_(std::make_shared<Shared>()), close_wait_(close_wait) {
    shared_->store = std::move(store);
    shared_->notice = std::move(notice);
    writer_ = std::thread([shared = shared_] { shared->Run(); });
}

AsyncRecordSink::~AsyncRecordSink() {
    // One deadline for the whole close: the queue written, then the store's own closing (a
    // database's delivery, itself bounded), with a second to spare for the last lines.
    // A store that is failing now (a full disk) is given a moment, not the whole wait: the
    // queue is said as not written rather than holding the program's end.
    const bool failing = [&] {
        const std::lock_guard lock(shared_->mutex);
        return !shared_->last_error.empty();
    }();
    const auto wait = failing ? std::min(close_wait_, kFailingCloseWait) : close_wait_;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Flush(wait);
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->wake.notify_all();
    const bool finished = shared_->written.wait_until(
        lock, std::max(deadline, std::chrono::steady_clock::now()) + std::chrono::seconds(1),
        [&] { return shared_->finished; });
    if (finished) {
        lock.unlock();
        writer_.join();
        return;
    }
    // A writer stuck in its store past every bound: left to end with the process (it holds its
    // own share of the state), and what it holds is said here, since it cannot say it.
    const std::size_t lost = shared_->queue.size();
    const bool said = shared_->lost_said;
    lock.unlock();
    if (lost && !said) shared_->Say(shared_->LostLine(lost));
    writer_.detach();
}

UnkeptRecords AsyncRecordSink::Unkept(std::chrono::milliseconds wait) {
    if (Flush(wait)) return {};
    const std::lock_guard lock(shared_->mutex);
    return {shared_->queue.size(), shared_->store->Where(), shared_->last_error};
}

void AsyncRecordSink::Enqueue(const Record& record) {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back(record);
    }
    shared_->wake.notify_one();
}

bool AsyncRecordSink::Flush(std::chrono::milliseconds wait) {
    std::unique_lock lock(shared_->mutex);
    return shared_->written.wait_for(lock, wait, [&] {
        return (shared_->queue.empty() && !shared_->busy) || shared_->finished;
    }) && shared_->queue.empty();
}

}  // namespace lumo::records
