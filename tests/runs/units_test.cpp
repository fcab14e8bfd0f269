// Several units: how they are listed and named, and the unit a run is given leaves only
// itself visible. Over the fake bus.
#include "runs/units.h"

#include <gtest/gtest.h>

#include <sstream>

#include "runs/exit_codes.h"
#include "tests/fakes/fake_hid_bus.h"
#include "tests/runs/unit_paths.h"

namespace lumo::runs {
namespace {

using testing::FakeHidBus;
using namespace testing::unit_paths;

TEST(Units, OneEntryPerUnitNamedBySerialElsePortElsePath) {
    FakeHidBus bus;
    bus.Plug(kKeyboard).unit = {"1-1", ""};
    bus.Plug(kA).unit = {"1-2", ""};
    bus.Plug(kB).unit = {"1-3", "M8V-000303"};
    bus.Plug(kC);                              // identity unknown: its path names it
    bus.Plug(kC + "x");                        // and another such interface is another unit
    bus.Plug(kA + "#mi1").unit = {"1-2", ""};  // a second interface of the unit on 1-2
    const auto units = ListUnits(bus);
    EXPECT_EQ(Ids(units), (std::vector<std::string>{"1-2", "M8V-000303", kC, kC + "x"}));
    EXPECT_TRUE(units[0].variant);
    EXPECT_EQ(units[0].path, kA);
    EXPECT_FALSE(units[2].variant);
}

TEST(Units, OneUnitHidShowsOnlyTheNamedUnit) {
    FakeHidBus bus;
    bus.Plug(kA).unit = {"1-2", ""};
    bus.Plug(kB).unit = {"1-3", "M8V-000303"};
    bus.Plug(kC);
    const struct {
        const char* id;
        std::string path;
    } cases[] = {{"1-2", kA}, {"M8V-000303", kB}, {"1-3", kB}, {kC.c_str(), kC}};
    for (const auto& c : cases) {
        OneUnitHid one(bus, c.id);
        const auto units = ListUnits(one);
        ASSERT_EQ(units.size(), 1u) << c.id;
        EXPECT_EQ(units[0].path, c.path) << c.id;
    }
    OneUnitHid none(bus, "1-9");
    EXPECT_TRUE(ListUnits(none).empty());
    OneUnitHid blank(bus, "");
    EXPECT_TRUE(ListUnits(blank).empty());
}

// Named by its path, a unit is still found after a replug gave it a new node.
TEST(Units, UnitNamedByPathIsFollowedByItsIdentity) {
    FakeHidBus bus;
    bus.Plug(kA).unit = {"1-2", ""};
    bus.Plug(kC).unit = {"1-3", ""};
    OneUnitHid one(bus, kA);
    ASSERT_EQ(Ids(ListUnits(one)), std::vector<std::string>{"1-2"});
    bus.Unplug(kA);
    bus.Plug(kB).unit = {"1-2", ""};  // back on its port as another node
    const auto units = ListUnits(one);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].path, kB);
}

// Twins: two units that report one fixed serial are two units, each named by its port; the
// serial names neither, and a run on one never sees the other or its serial.
TEST(Units, TwinsAreToldApartByTheirPorts) {
    FakeHidBus bus;
    bus.Plug(kA).unit = {"1-2", "M8-BOOT"};
    bus.Plug(kB).unit = {"1-3", "M8-BOOT"};
    const auto units = ListUnits(bus);
    ASSERT_EQ(Ids(units), (std::vector<std::string>{"1-2", "1-3"}));
    EXPECT_TRUE(units[0].serial_shared && units[1].serial_shared);
    EXPECT_EQ(UnitsNamed(units, "M8-BOOT").size(), 2u);
    std::ostringstream line;
    PrintUnitLine(line, units[1]);
    EXPECT_NE(line.str().find("serial M8-BOOT (shared: named by its port)"), std::string::npos)
        << line.str();

    OneUnitHid one(bus, units[1]);
    const auto seen = ListUnits(one);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, kB);
    EXPECT_EQ(seen[0].unit.serial, "");  // claimed and bound by its port
    bus.Unplug(kB);
    EXPECT_TRUE(ListUnits(one).empty());  // never its twin on 1-2

    bus.Unplug(kA);  // alone, the serial names the unit again
    bus.Plug(kA).unit = {"1-2", "M8-BOOT"};
    EXPECT_EQ(Ids(ListUnits(bus)), std::vector<std::string>{"M8-BOOT"});
}

// A unit met before is still the one known when its ID changed: by its port.
TEST(Units, StillPluggedInFollowsThePort) {
    const UnitEntry known{"M8-BOOT", kA, true, {"1-2", "M8-BOOT"}};
    const struct {
        UnitEntry listed;
        bool same;
    } cases[] = {
        {{"1-2", kA, true, {"1-2", "M8-BOOT"}, true}, true},  // a twin arrived: named by port
        {{"1-2", kA, true, {"1-2", ""}}, true},               // its serial not read this time
        {{"M8V-9", kA, true, {"1-2", "M8V-9"}}, false},       // another unit in its port
        {{"M8-BOOT", kB, true, {"1-3", "M8-BOOT"}}, false},   // the serial on another port
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StillPluggedIn(known, c.listed), c.same)
            << c.listed.id << " " << c.listed.unit.port;
    }
}

}  // namespace
}  // namespace lumo::runs
