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

std::unique_ptr<HidInterfaceSet> SharedListing::ListInterfaces() {
    if (!snapshot_) {
        // A listing that fails is not kept: the next look tries again.
        const std::unique_ptr<HidInterfaceSet> set = hid_.ListInterfaces();
        if (!set) return nullptr;
        auto interfaces = std::make_shared<std::vector<Interface>>();
        std::map<std::string, UnitIdentity> known;
        for (std::uint32_t index = 0; set->EnumInterface(index); ++index) {
            // An interface gone while it was listed is left out, as a run would skip it.
            auto path = ReadInterfacePath(*set, index);
            if (!path) continue;
            UnitIdentity unit;
            if (MatchedProduct(*path)) {
                const auto was = known_.find(*path);
                unit = was != known_.end() ? was->second : set->Identity(index);
                known.emplace(*path, unit);
            }
            interfaces->push_back({std::move(*path), std::move(unit)});
        }
        // An interface no longer listed has left: it is asked again when it is back.
        known_ = std::move(known);
        snapshot_ = std::move(interfaces);
    }
    return std::make_unique<SnapshotSet>(snapshot_);
}

}  // namespace lumo::runs
