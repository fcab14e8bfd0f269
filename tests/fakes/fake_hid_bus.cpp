/*
 * Implements FakeHidBus, whose interfaces sit in a plain vector and whose handles are numbers
 * mapped back to interface paths. ListInterfaces hands out a FakeInterfaceSet holding a copy of
 * that vector, so unplugging afterwards does not change a listing already taken. Each I/O call
 * first asks Usable whether the handle is open and its path is still plugged in, then applies the
 * failures injected by ordinal or flag.
 */
#include "tests/fakes/fake_hid_bus.h"

#include <algorithm>
#include <cstring>

namespace lumo::testing {

// A snapshot of the bus, as the platform takes one.
class FakeInterfaceSet : public HidInterfaceSet {
  public:
    // sets_live goes up here and down in the destructor, so a count above zero after a run shows a
    // set never released.
    explicit FakeInterfaceSet(FakeHidBus& bus) : bus_(bus), items_(bus.interfaces) {
        ++bus_.sets_live;
        ++bus_.sets_created;
    }
    ~FakeInterfaceSet() override { --bus_.sets_live; }

    bool EnumInterface(std::uint32_t index) override {
        return index != bus_.fail_enum_at && index < items_.size();
    }
    std::size_t PathSize(std::uint32_t index) override {
        // The size counts the terminating null, so path "abc" reports 4; a non-zero reported_size
        // overrides this and can be too small for ReadPath.
        if (index >= items_.size() || items_[index].hide_path_size) return 0;
        if (items_[index].reported_size != 0) return items_[index].reported_size;
        return items_[index].path.size() + 1;
    }
    bool ReadPath(std::uint32_t index, std::span<char> buffer) override {
        if (index >= items_.size() || items_[index].fail_path_read) return false;
        const std::string& path = items_[index].path;
        // A buffer shorter than the path plus its null is refused, so a too-small reported_size
        // makes this read fail.
        if (buffer.size() < path.size() + 1) return false;
        std::memcpy(buffer.data(), path.c_str(), path.size() + 1);
        bus_.paths_read.push_back(path);
        return true;
    }
    UnitIdentity Identity(std::uint32_t index) override {
        if (index >= items_.size()) return {};
        // Counted by path on the live bus, even though the identity comes from the snapshot.
        ++bus_.identities_asked[items_[index].path];
        return items_[index].unit;
    }

  private:
    FakeHidBus& bus_;
    std::vector<FakeInterface> items_;
};

FakeInterface& FakeHidBus::Plug(std::string path) {
    interfaces.push_back(FakeInterface{std::move(path)});
    return interfaces.back();
}

void FakeHidBus::Unplug(const std::string& path) {
    // Handles opened on this path stay in open_handles; Usable then fails them because Find no
    // longer sees the path.
    std::erase_if(interfaces, [&](const FakeInterface& i) { return i.path == path; });
}

std::vector<UpdateReport> FakeHidBus::Reports() const {
    std::vector<UpdateReport> out;
    for (const auto& w : writes) out.push_back(w.report);
    return out;
}

const FakeInterface* FakeHidBus::Find(const std::string& path) const {
    for (const auto& i : interfaces)
        if (i.path == path) return &i;
    return nullptr;
}

bool FakeHidBus::Usable(HidHandle h) {
    if (!open_handles.contains(h)) {
        ++io_on_bad_handle;
        return false;
    }
    return Find(handle_paths_[h]) != nullptr;  // the device is still plugged in
}

std::unique_ptr<HidInterfaceSet> FakeHidBus::ListInterfaces() {
    if (fail_list) return nullptr;
    return std::make_unique<FakeInterfaceSet>(*this);
}

HidHandle FakeHidBus::Open(std::string_view path) {
    const std::string p(path);
    opened.push_back(p);
    const FakeInterface* i = Find(p);
    if (i == nullptr || i->refuse_open) return kInvalidHandle;
    // Handles start at 0x100 and only increase, so a closed handle's number is never handed out
    // again.
    const HidHandle h = next_handle_++;
    open_handles.insert(h);
    handle_paths_[h] = p;
    return h;
}

bool FakeHidBus::SetNumInputBuffers(HidHandle h, unsigned count) {
    input_buffers[h] = count;
    return open_handles.contains(h);
}

bool FakeHidBus::Probe(HidHandle h) {
    if (!Usable(h)) return false;
    return !Find(handle_paths_[h])->refuse_probe;
}

std::optional<ReportLengths> FakeHidBus::DeclaredReportLengths(HidHandle h) {
    if (!Usable(h)) return std::nullopt;
    return Find(handle_paths_[h])->lengths;
}

bool FakeHidBus::WriteReport(HidHandle h, const UpdateReport& report) {
    // The ordinal is taken before any check, so failing_writes and stalling_writes count every
    // call, including calls on gone or closed handles.
    const std::size_t ordinal = write_calls++;
    // Clearing first makes WriteFoundDeviceGone reflect only this handle's latest write.
    gone_writes_.erase(h);
    if (!Usable(h)) {
        if (open_handles.contains(h)) gone_writes_.insert(h);  // open, its interface pulled out
        return false;
    }
    // An ordinal in both sets fails without counting as a stall.
    if (failing_writes.contains(ordinal)) return false;
    if (stalling_writes.contains(ordinal)) {
        ++stalled_calls;  // the device never took it; the call gave up at its time limit
        return false;
    }
    if (keep_writes) writes.push_back({h, report});
    if (on_write) on_write(h, handle_paths_[h], report);
    return true;
}

bool FakeHidBus::WriteFoundDeviceGone(HidHandle h) {
    return writes_say_gone && gone_writes_.contains(h);
}

bool FakeHidBus::ReadReply(HidHandle h) {
    ++reply_reads;
    if (!Usable(h) || fail_reply) return false;
    if (stall_reply) {
        ++stalled_calls;
        return false;
    }
    return true;
}

void FakeHidBus::Close(HidHandle h) {
    // Closing twice, or closing a handle never opened, is counted in bad_closes.
    if (open_handles.erase(h) == 0) ++bad_closes;
}

}  // namespace lumo::testing
