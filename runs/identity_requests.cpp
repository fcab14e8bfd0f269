/*
 * Runs units' identity requests on one worker thread, which the first Ask starts. Ask queues a set
 * and its requests under the mutex and wakes the worker. The worker takes jobs in order, asks each
 * identity with the lock released, and appends each answer for TakeAnswers to collect. The
 * destructor sets ending_, takes out the jobs not begun, and joins the worker.
 */
#include "runs/identity_requests.h"

namespace lumo::runs {

IdentityRequests::~IdentityRequests() {
    std::deque<Job> dropped;
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
        // Taken out under the lock, these sets are released only after the worker has been joined.
        dropped.swap(jobs_);
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

void IdentityRequests::Ask(std::unique_ptr<HidInterfaceSet> set, std::vector<Request> requests) {
    if (!set || requests.empty()) return;
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(set), std::move(requests)});
    }
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    wake_.notify_one();
}

std::vector<IdentityRequests::Answer> IdentityRequests::TakeAnswers() {
    const std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
}

bool IdentityRequests::Answered() {
    const std::lock_guard lock(mutex_);
    return !answers_.empty();
}

void IdentityRequests::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
        if (ending_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        for (const Request& request : job.requests) {
            lock.unlock();
            // Unlocked, so that Ask, TakeAnswers and Answered do not wait out a slow identity
            // request.
            UnitIdentity unit = job.set->Identity(request.index);
            lock.lock();
            answers_.push_back({request.ticket, std::move(unit)});
            if (ending_) break;
        }
        // The set is let go outside the lock: releasing it is a platform call.
        lock.unlock();
        job.set.reset();
        lock.lock();
    }
}

}  // namespace lumo::runs
