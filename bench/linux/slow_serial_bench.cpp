// A unit slow to answer its serial request arrives while another unit streams: how the
// streaming unit's pace holds, with the newcomer's identity asked on the loop and asked aside.
// A real clock and the real 10 ms tick of a station, over the fake bus; the serial request of
// the unit that arrives takes --serial-ms (a second, as long as the platform lets it take).
// Prints, per way, the streaming unit's median and longest gap between data reports, and when
// the newcomer was first written to. Figures only: nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/console_units.h"
#include "core/device_link.h"
#include "ports/forwarding_hid.h"
#include "runs/linux/ucontext_strand.h"
#include "runs/station.h"
#include "tests/fakes/fake_hid_bus.h"

namespace {

using namespace lumo;
using Steady = std::chrono::steady_clock;

const std::string kStreaming = "hid#vid_5a7e&pid_7b16&mi_00#0003:5a7e:7b16.0001#/dev/hidraw0";
const std::string kArriving = "hid#vid_5a7e&pid_7b16&mi_00#0003:5a7e:7b16.0002#/dev/hidraw1";

class RealTime : public runs::Clock, public Pause {
  public:
    std::uint64_t NowMs() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start_).count());
    }
    void Wait(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

  private:
    Steady::time_point start_ = Steady::now();
};

// The fake bus's units, with the identity of `slow` answered only after `slow_ms`. The
// identities are the bench's own, so a request off the loop touches nothing the loop uses.
class SlowSerialHid : public ForwardingHid {
  public:
    SlowSerialHid(HidAccess& bus, std::map<std::string, UnitIdentity> units, std::string slow,
                  unsigned slow_ms)
        : ForwardingHid(bus), units_(std::move(units)), slow_(std::move(slow)), slow_ms_(slow_ms) {}

    std::unique_ptr<HidInterfaceSet> ListInterfaces() override {
        auto inner = hid_.ListInterfaces();
        return inner ? std::make_unique<Set>(std::move(inner), *this) : nullptr;
    }

  private:
    class Set : public HidInterfaceSet {
      public:
        Set(std::unique_ptr<HidInterfaceSet> inner, const SlowSerialHid& hid)
            : inner_(std::move(inner)), hid_(hid) {}
        bool EnumInterface(std::uint32_t i) override { return inner_->EnumInterface(i); }
        std::size_t PathSize(std::uint32_t i) override { return inner_->PathSize(i); }
        bool ReadPath(std::uint32_t i, std::span<char> buffer) override {
            return inner_->ReadPath(i, buffer);
        }
        UnitIdentity Identity(std::uint32_t i) override {
            std::vector<char> path(inner_->PathSize(i));
            if (path.empty() || !inner_->ReadPath(i, path)) return {};
            const std::string p(path.data());
            if (p == hid_.slow_)
                std::this_thread::sleep_for(std::chrono::milliseconds(hid_.slow_ms_));
            const auto unit = hid_.units_.find(p);
            return unit != hid_.units_.end() ? unit->second : UnitIdentity{};
        }

      private:
        std::unique_ptr<HidInterfaceSet> inner_;
        const SlowSerialHid& hid_;
    };

    std::map<std::string, UnitIdentity> units_;
    std::string slow_;
    unsigned slow_ms_;
};

struct Figures {
    double median_gap_ms = 0;
    double longest_gap_ms = 0;
    double arrival_written_ms = -1;  // after the plug; -1: never
    bool streaming_updated = false;
};

Figures Run(bool aside, unsigned serial_ms) {
    testing::FakeHidBus bus;
    bus.Plug(kStreaming).unit = {"1-2", "M8P-000101"};
    SlowSerialHid hid(bus,
                      {{kStreaming, {"1-2", "M8P-000101"}}, {kArriving, {"1-3", "M8P-000303"}}},
                      kArriving, serial_ms);
    RealTime time;

    std::vector<Steady::time_point> data;
    Steady::time_point plugged{};
    Steady::time_point arrival_written{};
    std::size_t finishes = 0;
    bus.on_write = [&](HidHandle, const std::string& path, const UpdateReport& r) {
        if (path == kArriving && arrival_written == Steady::time_point{}) {
            arrival_written = Steady::now();
        }
        if (path != kStreaming) return;
        if (r.bytes[1] == UPDATE_CMD_DATA) data.push_back(Steady::now());
        if (r.bytes[1] == UPDATE_CMD_FINISH) ++finishes;
    };

    std::ostringstream out, err;
    cli::ConsoleUnits output(out, err, cli::OutputMode::kLines);
    runs::RunSettings settings;
    settings.allow_stand_in = true;
    settings.identities_aside = aside;
    runs::Station station(hid, time, time, output, settings, {},
                          [&time] { return std::make_unique<runs::UcontextStrand>(time, time); });
    station.Begin();
    auto next = Steady::now();
    // Ticks until the streaming unit is done and the newcomer has been written to, or 60 s.
    for (int tick = 0; tick < 6000 && (finishes == 0 || arrival_written == Steady::time_point{});
         ++tick) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        if (plugged == Steady::time_point{} && data.size() >= 100) {
            bus.Plug(kArriving).unit = {"1-3", "M8P-000303"};
            plugged = Steady::now();
            station.OnDeviceChange(kDeviceArrival);
        }
        station.OnTick();
    }
    station.OnInterrupt();

    Figures f;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < data.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(data[i] - data[i - 1]).count());
    }
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        f.median_gap_ms = gaps[gaps.size() / 2];
        f.longest_gap_ms = gaps.back();
    }
    if (arrival_written != Steady::time_point{}) {
        f.arrival_written_ms =
            std::chrono::duration<double, std::milli>(arrival_written - plugged).count();
    }
    f.streaming_updated = finishes > 0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned serial_ms = 1000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--serial-ms") == 0)
            serial_ms = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    std::printf("A unit whose serial request takes %u ms arrives while another streams.\n\n",
                serial_ms);
    std::printf(
        "| newcomer's identity | streaming unit's median gap | longest gap | "
        "newcomer first written after | streaming unit updated |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const bool aside : {false, true}) {
        const Figures f = Run(aside, serial_ms);
        std::printf("| %s | %.1f ms | %.1f ms | %.0f ms | %s |\n",
                    aside ? "asked aside" : "asked on the loop", f.median_gap_ms, f.longest_gap_ms,
                    f.arrival_written_ms, f.streaming_updated ? "yes" : "no");
    }
    return 0;
}
