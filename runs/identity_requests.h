// Units' identities asked on a thread of their own. On Windows a unit's identity includes its
// serial number, a request to the device that may take up to a second (and as long again to
// cancel); asked on the loop's thread, it would stall the 10 ms ticks of every unit being
// updated. The listing hands each new unit's request here and lists the unit once it has
// answered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ports/hid_access.h"

namespace lumo::runs {

class IdentityRequests {
  public:
    struct Request {
        std::uint32_t index;   // the interface's place in the set
        std::uint64_t ticket;  // how its answer is known again
    };
    struct Answer {
        std::uint64_t ticket;
        UnitIdentity unit;
    };

    IdentityRequests() = default;
    // Requests not begun are dropped; the one under way is waited for (it is bounded).
    ~IdentityRequests();
    IdentityRequests(const IdentityRequests&) = delete;
    IdentityRequests& operator=(const IdentityRequests&) = delete;

    // Asks the identities of the interfaces at `requests` in `set`, which is the thread's
    // alone from now on.
    void Ask(std::unique_ptr<HidInterfaceSet> set, std::vector<Request> requests);
    // The answers that have come since the last call.
    std::vector<Answer> TakeAnswers();
    // Whether answers have come that TakeAnswers() has not taken.
    bool Answered();

  private:
    struct Job {
        std::unique_ptr<HidInterfaceSet> set;
        std::vector<Request> requests;
    };
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<Answer> answers_;
    bool ending_ = false;
    std::thread worker_;  // started at the first request
};

}  // namespace lumo::runs
