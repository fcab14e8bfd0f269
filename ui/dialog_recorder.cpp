#include "ui/dialog_recorder.h"

#include <utility>

#include "firmware/firmware_provenance.h"
#include "ports/status_texts.h"
#include "protocol/update_report.h"
#include "records/utc_time.h"

namespace lumo::ui {

namespace {

// Exit statuses as lumo-flash gives them for the same ends, so that the records read alike.
constexpr int kUpdated = 0, kFailed = 1, kBusy = 5, kAborted = 130;

}  // namespace

DialogRecorder::DialogRecorder(records::RecordSink& sink, UpdateLifetime* lifetime,
                               std::string station)
    : sink_(sink), lifetime_(lifetime), station_(std::move(station)) {}

DialogRecorder::~DialogRecorder() {
    if (attempt_ && started_) End("aborted", "closed", kAborted);
}

void DialogRecorder::UpdatePressed() {
    // A press with no device, or during an update, is no attempt on a unit.
    if (!tool_ || !tool_->IsConnected() || tool_->IsUpdating()) return;
    const DeviceLinkState& link = tool_->link_state();
    const ImageProvenance& image =
        link.bVariantDevice ? g_firmwareProvenance.variant : g_firmwareProvenance.primary;
    records::Record r = records::BeginRecord(station_);
    const UnitIdentity& unit = link.openUnit;
    r.unit = !unit.serial.empty() ? unit.serial : !unit.port.empty() ? unit.port : link.openPath;
    if (!unit.serial.empty()) r.serial = unit.serial;
    if (!unit.port.empty()) r.port = unit.port;
    r.product = link.bVariantDevice ? "7b16" : "c3d1";
    r.image = link.bVariantDevice ? "built-in variant" : "built-in primary";
    r.image_bytes = image.length;
    r.image_sha256 = std::string(image.sha256);
    r.stand_in = image.stand_in;
    r.blocks = (image.length + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
    attempt_ = std::move(r);
    started_ = ended_ = away_ = false;
}

void DialogRecorder::UpdateStarted() {
    if (attempt_ && !started_) {
        started_ = true;
        attempt_->started_at = records::NowUtc();  // when the start report was answered
        sink_.Started(*attempt_);
    }
    if (lifetime_) lifetime_->UpdateStarted();
}

void DialogRecorder::UpdateEnded() {
    if (attempt_ && started_ && tool_) {
        ended_ = true;
        attempt_->blocks_written = tool_->update_state().nBlockIndex;
    }
    if (lifetime_) lifetime_->UpdateEnded();
}

void DialogRecorder::DeviceChanged() {
    if (!attempt_ || !started_ || ended_ || !tool_) return;
    if (!tool_->IsConnected()) {
        away_ = true;
    } else if (away_) {
        away_ = false;  // the unit opened again while its update waited: the stream goes on
        ++attempt_->resumes;
    }
}

void DialogRecorder::PlainBox(std::string_view text) {
    if (!attempt_ || !ended_ || text != text::kSuccess) return;
    attempt_->blocks_written = attempt_->blocks;  // the last one does not move the index
    End("updated", std::nullopt, kUpdated);
}

void DialogRecorder::WarningBox(std::string_view text) {
    if (!attempt_) return;
    if (started_) {
        if (ended_) End("failed", "write-failed", kFailed);
        return;
    }
    if (text == text::kNotConnected) {
        attempt_.reset();  // the device went while the press was being handled: no attempt
    } else if (text == text::kUnitBusy) {
        End("busy", "unit-busy", kBusy);
    } else {
        End("failed", "start-failed", kFailed);
    }
}

void DialogRecorder::End(std::string outcome, std::optional<std::string> reason, int exit) {
    records::Record r = std::move(*attempt_);
    attempt_.reset();
    if (!started_) r.started_at = records::NowUtc();
    r.ended_at = records::NowUtc();
    r.outcome = std::move(outcome);
    r.reason = std::move(reason);
    r.exit = exit;
    sink_.Ended(r);
    started_ = ended_ = away_ = false;
}

}  // namespace lumo::ui
