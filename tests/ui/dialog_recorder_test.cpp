// A dialog's update attempts as records: the tool over a fake bus, a view that tells the
// recorder what a dialog shows (as both dialogs do), and a sink that keeps what it is handed.
#include "ui/dialog_recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/firmware_provenance.h"
#include "ports/status_texts.h"
#include "ports/unit_claims.h"
#include "tests/fakes/fake_hid_bus.h"
#include "tests/fakes/recording_view.h"

namespace lumo::ui {
namespace {

using testing::FakeHidBus;
using testing::RecordingView;

// Interface path of the unit on the bus; the record's product "7b16" comes with this path's pid.
const std::string k7B16 = "\\\\?\\hid#vid_5a7e&pid_7b16&mi_00#7&2b3c4d&0&0000#{4d1e55b2}";

// Keeps every record handed over, so tests can count started and ended records and match their
// ids.
struct KeptSink : records::RecordSink {
    std::vector<records::Record> started, ended;
    void Started(const records::Record& r) override { started.push_back(r); }
    void Ended(const records::Record& r) override { ended.push_back(r); }
};

// What a dialog's StatusView does with the recorder: told first, then shown.
struct DialogView : RecordingView {
    // Set in the fixture before the tool exists; every box the view shows is first passed to the
    // recorder through it.
    DialogRecorder* recorder = nullptr;
    void ShowWarningBox(std::string_view t) override {
        recorder->WarningBox(t);
        RecordingView::ShowWarningBox(t);
    }
    void ShowPlainBox(std::string_view t) override {
        recorder->PlainBox(t);
        RecordingView::ShowPlainBox(t);
    }
};

// Refuses every claim, as when another program holds the unit.
struct HeldClaims : UnitClaims {
    bool TryClaim(std::string_view) override { return false; }
    void Release() override {}
};

class DialogRecorderTest : public ::testing::Test {
  protected:
    // The order matters: the view must point at the recorder before the tool is made. The tool
    // gets the recorder as its lifetime, then the recorder is attached. The unit is plugged in
    // before Start. `claims` is null unless a derived fixture passes one.
    explicit DialogRecorderTest(UnitClaims* claims = nullptr) {
        // "bench-2" is the station every record is expected to carry.
        recorder.emplace(sink, nullptr, "bench-2");
        view.recorder = &*recorder;
        tool = std::make_unique<LumoTool>(
            bus, view, view,
            UpdateOptions{.stand_ins = false, .lifetime = &*recorder, .claims = claims});
        recorder->Attach(*tool);
        // Port and serial each record is expected to report.
        bus.Plug(k7B16).unit = {"1-2.3", "M8V-000101"};
        tool->Start();
    }
    // The recorder hears of the press before the tool acts on it, as a dialog does.
    void Press() {
        recorder->UpdatePressed();
        tool->OnBnClickedUpdate();
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) tool->OnTimer(UPDATE_TIMER_ID);
    }
    // A device event as both dialogs hand it on: to the tool, then the recorder.
    void Change(unsigned event) {
        tool->OnDeviceChange(event, 0);
        recorder->DeviceChanged();
    }
    void RunToEnd() {
        // Bounded so a run that never ends fails the test instead of hanging it.
        for (int i = 0; tool->IsUpdating() && i < 5000; ++i) tool->OnTimer(UPDATE_TIMER_ID);
    }

    FakeHidBus bus;
    KeptSink sink;
    DialogView view;
    std::optional<DialogRecorder> recorder;  // outlives the tool, as it outlives a dialog
    std::unique_ptr<LumoTool> tool;
};

// One record: "running" when started, then the same id ended as "updated" with every block
// written.
TEST_F(DialogRecorderTest, AWholeUpdateIsOneRecordStartedThenUpdated) {
    Press();
    ASSERT_EQ(sink.started.size(), 1u);
    EXPECT_EQ(sink.started[0].outcome, "running");
    RunToEnd();
    ASSERT_EQ(sink.ended.size(), 1u);
    const records::Record& r = sink.ended[0];
    EXPECT_EQ(r.id, sink.started[0].id);
    EXPECT_EQ(r.station, "bench-2");
    EXPECT_EQ(r.unit, "M8V-000101");
    EXPECT_EQ(r.serial, "M8V-000101");
    EXPECT_EQ(r.port, "1-2.3");
    EXPECT_EQ(r.product, "7b16");
    EXPECT_EQ(r.image, "built-in variant");
    EXPECT_EQ(r.image_sha256, g_firmwareProvenance.variant.sha256);
    EXPECT_EQ(r.image_bytes, g_firmwareProvenance.variant.length);
    EXPECT_EQ(r.outcome, "updated");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.reason, std::nullopt);
    EXPECT_EQ(r.blocks_written, r.blocks);
    EXPECT_EQ(r.resumes, 0u);
    EXPECT_TRUE(r.ended_at);
}

// The unit leaving and returning to the same port mid-update resumes the one attempt; it is
// counted in `resumes`, not made a new record.
TEST_F(DialogRecorderTest, AnUnplugAndReplugIsOneRecordWithItsResume) {
    Press();
    Ticks(100);
    bus.Unplug(k7B16);
    Change(kDeviceRemoveComplete);
    bus.Plug(k7B16).unit = {"1-2.3", "M8V-000101"};
    Change(kDeviceArrival);
    RunToEnd();
    ASSERT_EQ(sink.ended.size(), 1u);
    EXPECT_EQ(sink.ended[0].outcome, "updated");
    EXPECT_EQ(sink.ended[0].resumes, 1u);
}

TEST_F(DialogRecorderTest, AnotherDevicesComingAndGoingIsNoResume) {
    const std::string mouse = "\\\\?\\hid#vid_046d&pid_c077#7&1a2b&0&0000#{4d1e55b2}";
    Press();
    Ticks(100);
    bus.Plug(mouse);
    Change(kDeviceArrival);
    Ticks(10);
    bus.Unplug(mouse);
    Change(kDeviceRemoveComplete);  // the link closes and reopens ours within the event
    RunToEnd();
    ASSERT_EQ(sink.ended.size(), 1u);
    EXPECT_EQ(sink.ended[0].outcome, "updated");
    EXPECT_EQ(sink.ended[0].resumes, 0u);
}

// With write 0 the start report, blocks 1 to 101 are written before write 102 fails, so
// blocks_written is 101.
TEST_F(DialogRecorderTest, AWriteThatFailsIsAFailedRecordWithWhereItStopped) {
    bus.failing_writes = {102};  // the start report is write 0
    Press();
    RunToEnd();
    ASSERT_EQ(sink.ended.size(), 1u);
    const records::Record& r = sink.ended[0];
    EXPECT_EQ(r.outcome, "failed");
    EXPECT_EQ(r.reason, "write-failed");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.blocks_written, 101u);
}

// Nothing ends with the tool; the open attempt is ended as "aborted"/"closed" with exit 130 only
// when the recorder is destroyed.
TEST_F(DialogRecorderTest, AWindowClosedMidUpdateIsAborted) {
    Press();
    Ticks(10);
    tool.reset();  // the dialog, and its tool, go
    ASSERT_TRUE(sink.ended.empty());  // told when the recorder goes, after the dialog
    recorder.reset();
    ASSERT_EQ(sink.ended.size(), 1u);
    EXPECT_EQ(sink.ended[0].outcome, "aborted");
    EXPECT_EQ(sink.ended[0].reason, "closed");
    EXPECT_EQ(sink.ended[0].exit, 130);
}

// Once the unit has gone, a press starts nothing and hands the sink no record.
TEST_F(DialogRecorderTest, APressWithNoDeviceIsNoAttempt) {
    bus.Unplug(k7B16);
    Change(kDeviceRemoveComplete);
    Press();
    EXPECT_TRUE(sink.started.empty());
    EXPECT_TRUE(sink.ended.empty());
}

class BusyRecorderTest : public DialogRecorderTest {
  protected:
    BusyRecorderTest() : DialogRecorderTest(&held) {}
    // Static so it is already constructed when the base constructor receives its address; a
    // non-static member would be built only after the base.
    static HeldClaims held;
};
HeldClaims BusyRecorderTest::held;

// A refused claim gives an ended record with no started one: "busy", exit 5, nothing written.
TEST_F(BusyRecorderTest, AUnitAnotherProgramHoldsIsBusyAndNeverStarted) {
    Press();
    EXPECT_TRUE(sink.started.empty());
    ASSERT_EQ(sink.ended.size(), 1u);
    EXPECT_EQ(sink.ended[0].outcome, "busy");
    EXPECT_EQ(sink.ended[0].reason, "unit-busy");
    EXPECT_EQ(sink.ended[0].exit, 5);
    EXPECT_EQ(sink.ended[0].blocks_written, 0u);
}

}  // namespace
}  // namespace lumo::ui
