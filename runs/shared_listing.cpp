#include "runs/shared_listing.h"

#include <algorithm>
#include <utility>

#include "core/device_link.h"

namespace lumo::runs {

namespace {

class SnapshotSet : public HidInterfaceSet {
  public:
    explicit SnapshotSet(std::shared_ptr<const std::vector<SharedListing::Interface>> interfaces)
        : interfaces_(std::move(interfaces)) {}

    bool EnumInterface(std::uint32_t index) override { return index < interfaces_->size(); }
    std::size_t PathSize(std::uint32_t index) override {
        return EnumInterface(index) ? (*interfaces_)[index].path.size() + 1 : 0;
    }
    bool ReadPath(std::uint32_t index, std::span<char> buffer) override {
        if (!EnumInterface(index)) return false;
        const std::string& path = (*interfaces_)[index].path;
        if (buffer.size() < path.size() + 1) return false;
        std::copy(path.begin(), path.end(), buffer.begin());
        buffer[path.size()] = '\0';
        return true;
    }
    UnitIdentity Identity(std::uint32_t index) override {
        return EnumInterface(index) ? (*interfaces_)[index].unit : UnitIdentity{};
    }

  private:
    std::shared_ptr<const std::vector<SharedListing::Interface>> interfaces_;
};

}  // namespace

std::optional<UnitIdentity> SharedListing::UnitAt(HidInterfaceSet& set, std::uint32_t index,
                                                  const std::string& path,
                                                  std::vector<IdentityRequests::Request>& asked) {
    if (const auto was = known_.find(path); was != known_.end()) return was->second;
    const auto asking = asked_.find(path);
    if (asking != asked_.end() && asking->second.answer) {
        arrived_aside_ = true;
        return asking->second.answer;
    }
    if (asking != asked_.end()) return std::nullopt;  // still being asked
    if (!aside_) return set.Identity(index);
    const std::uint64_t ticket = next_ticket_++;
    asked_.emplace(path, Asked{ticket, std::nullopt});
    asked.push_back({index, ticket});
    return std::nullopt;
}

std::unique_ptr<HidInterfaceSet> SharedListing::ListInterfaces() {
    if (!snapshot_) {
        // A listing that fails is not kept: the next look tries again.
        std::unique_ptr<HidInterfaceSet> set = hid_.ListInterfaces();
        if (!set) return nullptr;
        for (auto& answer : requests_.TakeAnswers()) {
            for (auto& [path, asking] : asked_) {
                if (asking.ticket == answer.ticket) asking.answer = std::move(answer.unit);
            }
        }
        auto interfaces = std::make_shared<std::vector<Interface>>();
        std::map<std::string, UnitIdentity> known;
        std::map<std::string, Asked> still_asked;
        std::vector<IdentityRequests::Request> asked;
        for (std::uint32_t index = 0; set->EnumInterface(index); ++index) {
            // An interface gone while it was listed is left out, as a run would skip it.
            auto path = ReadInterfacePath(*set, index);
            if (!path) continue;
            UnitIdentity unit;
            if (MatchedProduct(*path)) {
                const std::optional<UnitIdentity> found = UnitAt(*set, index, *path, asked);
                if (!found) {
                    // Not listed until its identity is known: the unit arrives a little later.
                    still_asked.emplace(*path, asked_.at(*path));
                    continue;
                }
                unit = *found;
                known.emplace(*path, unit);
            }
            interfaces->push_back({std::move(*path), std::move(unit)});
        }
        // An interface no longer listed has left: it is asked again when it is back, and an
        // answer still to come for it is dropped.
        known_ = std::move(known);
        asked_ = std::move(still_asked);
        snapshot_ = std::move(interfaces);
        requests_.Ask(std::move(set), std::move(asked));
    }
    return std::make_unique<SnapshotSet>(snapshot_);
}

}  // namespace lumo::runs
