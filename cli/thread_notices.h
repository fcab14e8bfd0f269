// Notices said on threads other than the event loop's (the records' writer, the outbox's
// delivery). While a loop runs, the live view may be on the terminal, and only the loop's thread
// may write there: the lines wait in a queue that the loop's thread writes into the program's
// notices stream at every tick, which puts them above the view. With no loop running (before it
// starts, after it ends: a sink's closing lines at the end of main) a line goes straight to the
// direct stream, in one write, as it always did.
//
// Every line is written once, whole and in the order said: the hand-back to direct writing at
// the loop's end writes what is queued first, under the same lock a line said meanwhile waits on.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace lumo::cli {

class ThreadNotices {
  public:
    // `direct` (standard error) must outlive every thread that may still say a line.
    explicit ThreadNotices(std::ostream& direct) : shared_(std::make_shared<Shared>(direct)) {}

    // The notice to give to another thread. Any thread may call it at any time, also after this
    // object is gone (a writer thread left to end with the process): it holds what it needs.
    std::function<void(const std::string&)> Notice() const {
        return [shared = shared_](const std::string& line) { shared->Say(line); };
    }

    // The loop's thread, while the loop runs: from Attach on, lines are queued; Drain writes
    // those queued so far into `notices`; Detach writes the rest and hands back to direct
    // writing. No lock is held while Drain writes, so a thread saying a line never waits on the
    // terminal.
    void Attach() {
        const std::lock_guard lock(shared_->mutex);
        shared_->attached = true;
    }
    void Drain(std::ostream& notices) {
        std::deque<std::string> lines;
        {
            const std::lock_guard lock(shared_->mutex);
            if (shared_->queue.empty()) return;
            lines.swap(shared_->queue);
        }
        for (const std::string& line : lines) notices << line << '\n';
        notices << std::flush;
    }
    void Detach(std::ostream& notices) {
        const std::lock_guard lock(shared_->mutex);
        for (const std::string& line : shared_->queue) notices << line << '\n';
        notices << std::flush;
        shared_->queue.clear();
        shared_->attached = false;
    }

    // Attached for as long as the loop that holds it runs, whichever way it ends.
    class WhileLooping {
      public:
        WhileLooping(ThreadNotices& notices, std::ostream& into) : notices_(notices), into_(into) {
            notices_.Attach();
        }
        ~WhileLooping() { notices_.Detach(into_); }
        WhileLooping(const WhileLooping&) = delete;
        WhileLooping& operator=(const WhileLooping&) = delete;
        void Drain() { notices_.Drain(into_); }

      private:
        ThreadNotices& notices_;
        std::ostream& into_;
    };

  private:
    struct Shared {
        explicit Shared(std::ostream& d) : direct(d) {}
        void Say(const std::string& line) {
            const std::lock_guard lock(mutex);
            if (attached) {
                queue.push_back(line);
            } else {
                direct << line + "\n" << std::flush;  // one write: never split by another's
            }
        }
        std::ostream& direct;
        std::mutex mutex;
        bool attached = false;
        std::deque<std::string> queue;
    };

    std::shared_ptr<Shared> shared_;
};

}  // namespace lumo::cli
