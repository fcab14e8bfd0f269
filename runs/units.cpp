#include "runs/units.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>

#include "runs/terminal_text.h"
#include "core/device_link.h"
#include "core/same_unit.h"

namespace lumo::runs {

namespace {

// The interfaces of one set that the filter lets through, by their index in it.
class FilteredSet : public HidInterfaceSet {
  public:
    FilteredSet(std::unique_ptr<HidInterfaceSet> inner, std::vector<std::uint32_t> kept,
                bool hide_serial)
        : inner_(std::move(inner)), kept_(std::move(kept)), hide_serial_(hide_serial) {}

    bool EnumInterface(std::uint32_t index) override { return index < kept_.size(); }
    std::size_t PathSize(std::uint32_t index) override {
        return index < kept_.size() ? inner_->PathSize(kept_[index]) : 0;
    }
    bool ReadPath(std::uint32_t index, std::span<char> buffer) override {
        return index < kept_.size() && inner_->ReadPath(kept_[index], buffer);
    }
    UnitIdentity Identity(std::uint32_t index) override {
        if (index >= kept_.size()) return {};
        UnitIdentity unit = inner_->Identity(kept_[index]);
        if (hide_serial_) unit.serial.clear();
        return unit;
    }

  private:
    std::unique_ptr<HidInterfaceSet> inner_;
    std::vector<std::uint32_t> kept_;
    bool hide_serial_;
};

Sighting SightingOf(const UnitEntry& u) { return {u.unit, u.path, u.serial_shared}; }

}  // namespace

std::string UnitId(const UnitIdentity& unit, std::string_view path) {
    if (!unit.serial.empty()) return unit.serial;
    if (!unit.port.empty()) return unit.port;
    return std::string(path);
}

bool NamesUnit(std::string_view id, const UnitIdentity& unit, std::string_view path) {
    return !id.empty() &&
           (id == UnitId(unit, path) || id == unit.serial || id == unit.port || id == path);
}

std::vector<UnitEntry> ListUnits(HidAccess& hid) {
    return TryListUnits(hid).value_or(std::vector<UnitEntry>{});
}

std::optional<std::vector<UnitEntry>> TryListUnits(HidAccess& hid) {
    const std::unique_ptr<HidInterfaceSet> set = hid.ListInterfaces();
    if (!set) return std::nullopt;
    std::vector<Sighting> seen;
    std::vector<bool> variants;
    for (std::uint32_t index = 0; set->EnumInterface(index); ++index) {
        const auto path = ReadInterfacePath(*set, index);
        const auto variant = path ? MatchedProduct(*path) : std::nullopt;
        if (!variant) continue;
        seen.push_back({set->Identity(index), *path, false});
        variants.push_back(*variant);
    }
    // A serial names a unit only while no other unit present reports it.
    MarkSharedSerials(seen);
    std::vector<UnitEntry> units;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const bool listed = std::any_of(units.begin(), units.end(), [&](const UnitEntry& u) {
            return SameUnit(SightingOf(u), seen[i]);
        });
        if (listed) continue;  // another interface of a unit listed already
        const Sighting& s = seen[i];
        UnitEntry entry{"", s.path, variants[i], s.unit, s.serial_shared};
        entry.id = s.serial_shared ? UnitId({s.unit.port, ""}, s.path) : UnitId(s.unit, s.path);
        units.push_back(std::move(entry));
    }
    return units;
}

bool StillPluggedIn(const UnitEntry& known, const UnitEntry& listed) {
    const std::string& a = known.unit.port;
    const std::string& b = listed.unit.port;
    return SameUnit(SightingOf(known), SightingOf(listed)) && (a.empty() || b.empty() || a == b);
}

std::vector<UnitEntry> UnitsNamed(const std::vector<UnitEntry>& units, std::string_view id) {
    std::vector<UnitEntry> named;
    for (const UnitEntry& u : units) {
        if (NamesUnit(id, u.unit, u.path)) named.push_back(u);
    }
    return named;
}

void PrintUnitLine(std::ostream& out, const UnitEntry& u) {
    const auto or_dash = [](const std::string& text) { return text.empty() ? "-" : text; };
    std::ostringstream line;
    line << u.id << "  product " << (u.variant ? "7b16" : "c3d1") << "  port "
         << or_dash(u.unit.port) << "  serial " << or_dash(u.unit.serial)
         << (u.serial_shared ? " (shared: named by its port)" : "") << "  " << u.path;
    out << EscapeControls(line.str());  // the serial comes from the device
}

bool RefuseSeveralUnits(const std::vector<UnitEntry>& units, RunReport& report) {
    if (units.size() < 2) return false;
    std::ostringstream text;
    text << units.size() << " units in update mode are present; lumo-flash updates one at a time. "
         << "Nothing was written.";
    std::ostringstream next;
    next << "Choose one with --device ID:";
    for (const UnitEntry& u : units) {
        next << "\n  ";
        PrintUnitLine(next, u);
        next << "\n      lumo-flash --device " << u.id;
    }
    report.Failed("several-units", text.str(), next.str());
    return true;
}

OneUnitHid::OneUnitHid(HidAccess& hid, const UnitEntry& unit) : ForwardingHid(hid), id_(unit.id) {
    if (unit.unit.Known()) learned_ = SightingOf(unit);
    hide_serial_ = unit.serial_shared;
}

bool OneUnitHid::Follows(const Sighting& s) const {
    if (learned_) return SameUnit(*learned_, s);
    return NamesUnit(id_, s.unit, s.path);
}

bool OneUnitHid::Follows(const UnitEntry& unit) const { return Follows(SightingOf(unit)); }

std::unique_ptr<HidInterfaceSet> OneUnitHid::ListInterfaces() {
    std::unique_ptr<HidInterfaceSet> set = hid_.ListInterfaces();
    if (!set) return nullptr;
    std::vector<std::uint32_t> indexes;
    std::vector<Sighting> seen;
    for (std::uint32_t index = 0; set->EnumInterface(index); ++index) {
        auto path = ReadInterfacePath(*set, index);
        if (!path) continue;
        indexes.push_back(index);
        seen.push_back({set->Identity(index), std::move(*path), false});
    }
    MarkSharedSerials(seen);
    std::vector<std::uint32_t> kept;
    const Sighting* now = nullptr;  // where the unit is in this listing
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!Follows(seen[i])) continue;
        kept.push_back(indexes[i]);
        if (!now) now = &seen[i];
    }
    // Followed from where it is now (it may have moved to another port); a serial not read this
    // time is still its serial.
    if (now) {
        Sighting next = *now;
        next.serial_shared = learned_ && learned_->serial_shared;
        if (next.unit.serial.empty() && learned_) next.unit.serial = learned_->unit.serial;
        learned_ = std::move(next);
    }
    // Once another unit reports its serial, the serial names it no more, to the end of the run:
    // a twin left behind when it is pulled must not pass for it. Its serial is then hidden
    // from the run, so that it is neither claimed nor followed by it.
    for (const Sighting& s : seen) {
        if (learned_ && SharesSerial(learned_->unit, s.unit)) {
            learned_->serial_shared = true;
            hide_serial_ = true;
        }
    }
    return std::make_unique<FilteredSet>(std::move(set), std::move(kept), hide_serial_);
}

bool OneUnitHid::ReadReply(HidHandle h) {
    if (!strand_) return hid_.ReadReply(h);
    // How often the strand looks whether the reply has come.
    constexpr std::uint32_t kLookMs = 5;
    auto reply = std::async(std::launch::async, [this, h] { return hid_.ReadReply(h); });
    while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        strand_->Wait(kLookMs);
    }
    return reply.get();
}

}  // namespace lumo::runs
