// lumo-flash with several units: --list, the unit --device leaves visible, and the refusal to
// pick one by itself. Over the fake bus.
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "runs/exit_codes.h"
#include "runs/units.h"
#include "tests/fakes/fake_hid_bus.h"
#include "tests/runs/unit_paths.h"

namespace lumo::cli {
namespace {

using namespace runs;
using testing::FakeHidBus;
using namespace testing::unit_paths;

// RunCommand hands the update the HID access it saw; the test's runner lists what it sees.
std::vector<std::string> g_runner_saw;
// Set by RecordingRunner each time it runs, together with g_runner_saw.
std::optional<UnitEntry> g_runner_unit;  // the unit it was handed as --device named it
// Stands in for the update: it lists the unit ids visible through the HID access it was handed,
// keeps the unit it was given and reports success without writing to any device.
int RecordingRunner(const Options&, HidAccess& hid, ConsoleReport&, const ImageChoice&,
                    const std::optional<UnitEntry>& unit) {
    g_runner_saw = Ids(ListUnits(hid));
    g_runner_unit = unit;
    return kExitSuccess;
}

class Command : public ::testing::Test {
  protected:
    // g_runner_saw is reset to a marker so a test can tell the runner was never called; unit A
    // sits on port 1-2 with no serial and unit B on port 1-3 with a serial, so their ids are "1-2"
    // and "M8V-000303".
    void SetUp() override {
        g_runner_saw = {"not run"};
        bus.Plug(kA).unit = {"1-2", ""};
        bus.Plug(kB).unit = {"1-3", "M8V-000303"};
    }
    // Every run sets allow_stand_in and goes through RunCommand with the fake bus and
    // RecordingRunner.
    int Run(Options o) {
        o.allow_stand_in = true;
        return RunCommand(o, bus, out, report, RecordingRunner);
    }
    FakeHidBus bus;
    std::ostringstream out, err;
    ConsoleReport report{out, err, OutputMode::kLines};
};

// With two units and no --device the command must stop before the runner or any write, list both
// units, and give a --device line for each by its id: the port for A, the serial for B.
TEST_F(Command, SeveralUnitsWithoutDeviceEndWithTwoAndSayWhatToType) {
    EXPECT_EQ(Run({}), kExitNoDevice);
    EXPECT_EQ(g_runner_saw, std::vector<std::string>{"not run"});
    EXPECT_TRUE(bus.writes.empty());
    const std::string e = err.str();
    EXPECT_NE(e.find("2 units in update mode are present"), std::string::npos) << e;
    EXPECT_NE(e.find("1-2  product 7b16  port 1-2  serial -  " + kA), std::string::npos) << e;
    EXPECT_NE(e.find("lumo-flash --device 1-2\n"), std::string::npos) << e;
    EXPECT_NE(e.find("lumo-flash --device M8V-000303\n"), std::string::npos) << e;
}

// Naming B's port leaves only B visible to the update, listed under its serial id.
TEST_F(Command, DeviceLeavesTheUpdateOnlyThatUnit) {
    Options o;
    o.device = "1-3";
    EXPECT_EQ(Run(o), kExitSuccess);
    EXPECT_EQ(g_runner_saw, std::vector<std::string>{"M8V-000303"});
}

// Two units report one serial, so naming it matches both and is refused with a --device line by
// port; naming the port then works, and the unit handed over is identified by its port yet still
// carries its serial.
TEST_F(Command, DeviceNamingTwinsBySerialIsRefusedWithTheirPorts) {
    bus.Unplug(kB);
    bus.Unplug(kA);
    bus.Plug(kA).unit = {"1-2", "M8-BOOT"};
    bus.Plug(kB).unit = {"1-3", "M8-BOOT"};
    Options o;
    o.device = "M8-BOOT";
    EXPECT_EQ(Run(o), kExitNoDevice);
    EXPECT_TRUE(bus.writes.empty());
    EXPECT_NE(err.str().find("lumo-flash --device 1-3\n"), std::string::npos) << err.str();
    o.device = "1-3";
    EXPECT_EQ(Run(o), kExitSuccess);
    EXPECT_EQ(g_runner_saw, std::vector<std::string>{"1-3"});
    // The run sees the twin by its port alone; its record keeps the serial it reported.
    ASSERT_TRUE(g_runner_unit);
    EXPECT_EQ(g_runner_unit->id, "1-3");
    EXPECT_EQ(g_runner_unit->unit.port, "1-3");
    EXPECT_EQ(g_runner_unit->unit.serial, "M8-BOOT");
}

// With A alone no choice is needed, and it is listed by its port since it has no serial.
TEST_F(Command, OneUnitNeedsNoChoice) {
    bus.Unplug(kB);
    EXPECT_EQ(Run({}), kExitSuccess);
    EXPECT_EQ(g_runner_saw, std::vector<std::string>{"1-2"});
}

// Each unit gives one device event with its id, port and serial, the serial being null for the
// unit without one; nothing goes to err.
TEST_F(Command, ListJsonCarriesIdPortAndSerialOrNull) {
    Options o;
    o.list = true;
    o.json = true;
    EXPECT_EQ(Run(o), kExitSuccess);
    const std::string s = out.str();
    EXPECT_NE(s.find("{\"event\":\"device\",\"id\":\"1-2\",\"path\":"), std::string::npos) << s;
    EXPECT_NE(s.find("\"product\":\"7b16\",\"port\":\"1-2\",\"serial\":null,"), std::string::npos)
        << s;
    EXPECT_NE(s.find("\"id\":\"M8V-000303\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"port\":\"1-3\",\"serial\":\"M8V-000303\""), std::string::npos) << s;
    EXPECT_EQ(err.str(), "");
}

// Listing with no unit present still succeeds; out stays empty and the message goes to err.
TEST_F(Command, ListWithNoUnitSaysSoOnStderr) {
    bus.Unplug(kA);
    bus.Unplug(kB);
    Options o;
    o.list = true;
    EXPECT_EQ(Run(o), kExitSuccess);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("no Orvel-M8 in update mode is present"), std::string::npos);
}

}  // namespace
}  // namespace lumo::cli
