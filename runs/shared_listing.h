// One listing of the HID interfaces for every unit's run of one process. Each run finds and
// binds its own unit by listing the interfaces present (core/device_link), and a listing reads
// every interface's path and identity, so N runs listing in one tick would cost N listings of
// N units each: at 32 units that holds the loop long enough for the units already streaming
// to miss their ticks. The runs share this one instead: taken at the first look and kept until
// Refresh(), which the runs' owner calls at every tick and every device event, so no run sees
// a listing older than the events it has been given.
//
// A unit's identity may be a request to the device (its serial number, on Windows), which can
// take a while on the loop's thread. So only this tool's interfaces are asked (never a keyboard,
// a headset or a scanner), and each once for as long as it stays listed: at its arrival, never
// again while its update streams. While units stream, a unit that arrives may be asked aside
// (IdentityRequests): it is listed from the first listing after it has answered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/forwarding_hid.h"
#include "runs/identity_requests.h"

namespace lumo::runs {

class SharedListing : public ForwardingHid {
  public:
    using ForwardingHid::ForwardingHid;

    std::unique_ptr<HidInterfaceSet> ListInterfaces() override;
    // Whether a unit asked aside has been listed since the last call, or has answered and the
    // next listing will have it: either way the units' runs should look again, as after an
    // arrival.
    bool TakeArrivals() { return std::exchange(arrived_aside_, false) || requests_.Answered(); }
    // The next look lists the interfaces again; a new unit's identity is asked aside when
    // `aside`, else at once.
    void Refresh(bool aside = false) {
        snapshot_.reset();
        aside_ = aside;
    }

    struct Interface {
        std::string path;
        UnitIdentity unit;
    };

  private:
    // The unit at `path`, `index` in `set`: known, answered, or asked now (at once, or aside:
    // then null, and the request is added to `asked`).
    std::optional<UnitIdentity> UnitAt(HidInterfaceSet& set, std::uint32_t index,
                                       const std::string& path,
                                       std::vector<IdentityRequests::Request>& asked);

    // Shared with the sets handed out, which may outlive a Refresh().
    std::shared_ptr<const std::vector<Interface>> snapshot_;
    // The identities of the device's interfaces in the last listing, by path.
    std::map<std::string, UnitIdentity> known_;
    // The device's interfaces asked aside and not listed yet, by path: the ticket of the
    // request, and its answer once it has come.
    struct Asked {
        std::uint64_t ticket;
        std::optional<UnitIdentity> answer;
    };
    std::map<std::string, Asked> asked_;
    std::uint64_t next_ticket_ = 1;
    bool aside_ = false;
    bool arrived_aside_ = false;  // a listing has listed a unit asked aside
    // Last: ends (waiting for a request under way) before what the answers would go to.
    IdentityRequests requests_;
};

}  // namespace lumo::runs
