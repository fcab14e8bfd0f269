// The runs' shared listing while units stream: a unit that arrives has its identity asked off
// the loop, so a device slow to answer its serial request holds no one's tick, and the unit is
// listed once it has answered, with that answer.
#include "runs/shared_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device_link.h"
#include "unit_paths.h"

namespace lumo::runs {
namespace {

using namespace lumo::testing::unit_paths;
using namespace std::chrono_literals;

// A bus whose units answer their identity only when the test lets them: a device that takes
// its time over a serial request. Identities are asked on another thread, so all it keeps is
// under a lock.
class SlowSerialBus : public HidAccess {
  public:
    struct Listed {
        std::string path;
        UnitIdentity unit;
    };

    void Plug(const std::string& path, UnitIdentity unit) {
        const std::lock_guard lock(mutex_);
        listed_.push_back({path, std::move(unit)});
    }
    void Unplug(const std::string& path) {
        const std::lock_guard lock(mutex_);
        std::erase_if(listed_, [&](const Listed& l) { return l.path == path; });
    }
    // Lets the requests to `path` (under way and to come) answer; every path's when empty.
    void Answer(const std::string& path = {}) {
        {
            const std::lock_guard lock(mutex_);
            answering_.push_back(path);
        }
        changed_.notify_all();
    }
    int Asked(const std::string& path) {
        const std::lock_guard lock(mutex_);
        return asked_[path];
    }
    // Waits (bounded) until `path` has been asked `times` times.
    bool WaitUntilAsked(const std::string& path, int times) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return asked_[path] >= times; });
    }

    std::unique_ptr<HidInterfaceSet> ListInterfaces() override {
        const std::lock_guard lock(mutex_);
        return std::make_unique<Set>(*this, listed_);
    }
    HidHandle Open(std::string_view) override { return kInvalidHandle; }
    bool SetNumInputBuffers(HidHandle, unsigned) override { return true; }
    bool Probe(HidHandle) override { return true; }
    bool WriteReport(HidHandle, const UpdateReport&) override { return false; }
    bool ReadReply(HidHandle) override { return false; }
    void Close(HidHandle) override {}

  private:
    class Set : public HidInterfaceSet {
      public:
        Set(SlowSerialBus& bus, std::vector<Listed> items) : bus_(bus), items_(std::move(items)) {}
        bool EnumInterface(std::uint32_t index) override { return index < items_.size(); }
        std::size_t PathSize(std::uint32_t index) override {
            return EnumInterface(index) ? items_[index].path.size() + 1 : 0;
        }
        bool ReadPath(std::uint32_t index, std::span<char> buffer) override {
            if (!EnumInterface(index) || buffer.size() <= items_[index].path.size()) return false;
            std::copy(items_[index].path.begin(), items_[index].path.end(), buffer.begin());
            buffer[items_[index].path.size()] = '\0';
            return true;
        }
        UnitIdentity Identity(std::uint32_t index) override {
            std::unique_lock lock(bus_.mutex_);
            ++bus_.asked_[items_[index].path];
            bus_.changed_.notify_all();
            // Late, but bounded as the platform's request is: a listing that waited for it
            // would return, with the unit, instead of hanging the test.
            bus_.changed_.wait_for(lock, 3s, [&] { return bus_.Answering(items_[index].path); });
            return items_[index].unit;
        }

      private:
        SlowSerialBus& bus_;
        std::vector<Listed> items_;
    };

    bool Answering(const std::string& path) const {
        return std::ranges::any_of(answering_,
                                   [&](const std::string& p) { return p.empty() || p == path; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Listed> listed_;
    std::map<std::string, int> asked_;
    std::vector<std::string> answering_;
};

// The units in a listing, by path.
std::map<std::string, UnitIdentity> UnitsListed(HidAccess& listing) {
    std::map<std::string, UnitIdentity> units;
    const auto set = listing.ListInterfaces();
    if (!set) return units;
    for (std::uint32_t i = 0; set->EnumInterface(i); ++i) {
        if (auto path = ReadInterfacePath(*set, i)) units[*path] = set->Identity(i);
    }
    return units;
}

// Lists again until `path` is listed, or gives up after a bounded while.
std::map<std::string, UnitIdentity> ListUntilListed(SharedListing& listing,
                                                    const std::string& path) {
    std::map<std::string, UnitIdentity> units;
    for (int attempt = 0; attempt < 500 && !units.contains(path); ++attempt) {
        listing.Refresh(true);
        units = UnitsListed(listing);
        if (!units.contains(path)) std::this_thread::sleep_for(10ms);
    }
    return units;
}

TEST(SharedListingAside, AnArrivalSlowToAnswerHoldsNoListingAndIsListedWithItsAnswer) {
    SlowSerialBus bus;
    SharedListing listing(bus);
    bus.Plug(kKeyboard, {"2-1", "KEYBOARD"});
    bus.Plug(kA, {"1-2", "M8P-000101"});
    bus.Answer(kA);
    listing.Refresh(false);  // nothing streams yet: asked at once
    EXPECT_EQ(UnitsListed(listing).at(kA).serial, "M8P-000101");

    // While unit A streams, unit B arrives and does not answer its serial request.
    bus.Plug(kB, {"1-3", "M8P-000303"});
    listing.Refresh(true);
    std::map<std::string, UnitIdentity> units = UnitsListed(listing);  // returns: not held
    EXPECT_TRUE(units.contains(kA));
    EXPECT_FALSE(units.contains(kB));
    ASSERT_TRUE(bus.WaitUntilAsked(kB, 1));
    for (int tick = 0; tick < 5; ++tick) {
        listing.Refresh(true);
        EXPECT_FALSE(UnitsListed(listing).contains(kB));
    }
    bus.Answer(kB);
    units = ListUntilListed(listing, kB);
    ASSERT_TRUE(units.contains(kB));
    EXPECT_EQ(units.at(kB), (UnitIdentity{"1-3", "M8P-000303"}));
    // Each unit asked once for as long as it stays, however often it is listed; never the
    // keyboard.
    for (int tick = 0; tick < 5; ++tick) ListUntilListed(listing, kB);
    EXPECT_EQ(bus.Asked(kB), 1);
    EXPECT_EQ(bus.Asked(kA), 1);
    EXPECT_EQ(bus.Asked(kKeyboard), 0);
}

// A unit that leaves while its request is under way, and a unit that comes back at the same
// node: the first answer is not taken for the second arrival, which is asked again.
TEST(SharedListingAside, AnAnswerForAUnitThatLeftIsNotTakenForTheNextArrival) {
    SlowSerialBus bus;
    SharedListing listing(bus);
    bus.Plug(kB, {"1-3", "M8P-000303"});
    listing.Refresh(true);
    UnitsListed(listing);
    ASSERT_TRUE(bus.WaitUntilAsked(kB, 1));
    bus.Unplug(kB);
    listing.Refresh(true);
    EXPECT_TRUE(UnitsListed(listing).empty());
    bus.Plug(kB, {"1-4", "M8P-000404"});  // another unit, on another port, at the same node
    bus.Answer();
    const auto units = ListUntilListed(listing, kB);
    ASSERT_TRUE(units.contains(kB));
    EXPECT_EQ(units.at(kB), (UnitIdentity{"1-4", "M8P-000404"}));
    EXPECT_EQ(bus.Asked(kB), 2);
}

// A listing let go while a request is under way waits for it (it is bounded) and drops the
// requests not begun.
TEST(SharedListingAside, EndsOnceTheRequestUnderWayHasEnded) {
    SlowSerialBus bus;
    std::thread answer;
    {
        SharedListing listing(bus);
        bus.Plug(kA, {"1-2", "M8P-000101"});
        listing.Refresh(true);
        UnitsListed(listing);
        bus.Plug(kB, {"1-3", "M8P-000303"});
        listing.Refresh(true);
        UnitsListed(listing);
        ASSERT_TRUE(bus.WaitUntilAsked(kA, 1));
        answer = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            bus.Answer();
        });
    }
    answer.join();
    EXPECT_EQ(bus.Asked(kA), 1);
    EXPECT_EQ(bus.Asked(kB), 0);
}

}  // namespace
}  // namespace lumo::runs
