#include "core/update_sequence.h"

#include <algorithm>

#include "core/device_link.h"
#include "core/same_unit.h"

#include "firmware/firmware_image.h"
#include "ports/status_texts.h"
#include "protocol/update_report.h"

namespace lumo {

UpdateSequence::~UpdateSequence() {
    if (state_.bUpdating) EndUpdating();
}

void UpdateSequence::BeginUpdating() {
    state_.bUpdating = true;
    if (binder_) binder_->Bind();
    if (options_.lifetime) options_.lifetime->UpdateStarted();
}

void UpdateSequence::EndUpdating() {
    state_.bUpdating = false;
    if (binder_) binder_->Release();
    ReleaseClaim();
    if (options_.lifetime) options_.lifetime->UpdateEnded();
}

// Another of our programs updating the same unit would interleave its reports with ours. The
// unit is claimed under every key that names it (core/same_unit.h); a key refused leaves none
// held.
bool UpdateSequence::UnitClaimed() {
    if (!options_.claims) return true;
    const std::vector<std::string> keys =
        binder_ ? binder_->ClaimKeys() : UnitClaimKeys({link_.openUnit, link_.openPath, false});
    for (const std::string& key : keys) {
        if (std::find(claimed_keys_.begin(), claimed_keys_.end(), key) != claimed_keys_.end())
            continue;
        if (!options_.claims->TryClaim(key)) {
            ReleaseClaim();
            return false;
        }
        claimed_keys_.push_back(key);
    }
    // The keys of a place the unit has left go: another unit may be plugged in there.
    if (claimed_keys_.size() > keys.size()) {
        options_.claims->ReleaseOthers(keys);
        claimed_keys_ = keys;
    }
    claimed_path_ = link_.openPath;
    claimed_unit_ = link_.openUnit;
    return true;
}

// The unit is unplugged mid-update: only the keys that name it wherever it comes back stay
// held, so that another unit plugged into the port it left is not kept out. It is claimed
// again where it comes back before anything more is written (Tick).
void UpdateSequence::LetItsPortGo() {
    const std::vector<std::string> away =
        binder_ ? binder_->ClaimKeysAway()
                : UnitClaimKeysAway({link_.openUnit, link_.openPath, false});
    for (const std::string& key : away) {
        if (std::find(claimed_keys_.begin(), claimed_keys_.end(), key) == claimed_keys_.end())
            return;  // not held: keep what is
    }
    if (away.empty() || away.size() == claimed_keys_.size()) return;
    options_.claims->ReleaseOthers(away);
    claimed_keys_ = away;
    claimed_path_.clear();  // claimed again wherever it comes back, the same node included
}

void UpdateSequence::ReleaseClaim() {
    if (claimed_keys_.empty()) return;
    claimed_keys_.clear();
    options_.claims->Release();
}

// A stand-in image written to a real device leaves it without working firmware: the user
// confirms once before the first start. No answer (or no way to ask) writes nothing and leaves
// the window as it was.
bool UpdateSequence::StandInsConfirmed() {
    if (!options_.stand_ins || stand_ins_confirmed_) return true;
    if (!options_.question) return false;
    stand_ins_confirmed_ = options_.question->AskYesNo(text::kStandInQuestion);
    return stand_ins_confirmed_;
}

void UpdateSequence::OnBnClickedUpdate() {
    if (link_.bConnected && !StandInsConfirmed()) return;
    // Checked after the question too: the device may have gone while it was open.
    if (!link_.bConnected) {
        view_.ShowWarningBox(text::kNotConnected);
        return;
    }
    if (!UnitClaimed()) {
        // A claim that could not be made stops the update as surely as a held one, but is no
        // sign of another update: the error box, and the platform has said why.
        view_.ShowWarningBox(options_.claims->ClaimFailure().empty() ? text::kUnitBusy
                                                                     : text::kTryAgain);
        return;
    }
    view_.EnableUpdate(false);
    view_.SetPercentText(text::kZeroPercent);
    view_.SetProgress(0);

    if (!SendStartAndReadReply()) {
        ReleaseClaim();
        view_.ShowWarningBox(text::kTryAgain);
        view_.EnableUpdate(true);
        return;
    }

    view_.SetNote(text::kUpdating);
    state_.nOffset = 0;
    state_.nBlockIndex = 0;
    state_.pImage = &SelectFirmwareImage(options_.images, link_.bVariantDevice);
    BeginUpdating();
}

bool UpdateSequence::SendStartAndReadReply() {
    if (!hid_.WriteReport(link_.hDevice, BuildStartReport())) return false;
    pause_.Wait(UPDATE_REPLY_PAUSE_MS);
    return hid_.ReadReply(link_.hDevice);
}

void UpdateSequence::OnTimer(std::uintptr_t timer_id) {
    if (timer_id == UPDATE_TIMER_ID) Tick();
}

void UpdateSequence::Tick() {
    if (!state_.bUpdating) return;
    if (!IsOpenHandle(link_.hDevice)) {
        removal_wait_ticks_ = 0;  // its removal came: the failed write was its leaving
        if (options_.claims && !claimed_keys_.empty()) LetItsPortGo();
        return;
    }
    if (StillWaitingForRemoval()) return;

    // Reopened as another interface or another unit sighting (moved to another port, say):
    // claimed under its keys there before anything more is written to it.
    const bool moved = link_.openPath != claimed_path_ || !(link_.openUnit == claimed_unit_);
    if (options_.claims && moved && !UnitClaimed()) {
        Fail();
        return;
    }

    const FirmwareImage& image = SelectFirmwareImage(options_.images, link_.bVariantDevice);
    // A device of the other product was opened while the update was suspended: streaming on
    // from the saved offset would write a mix of two images.
    if (&image != state_.pImage) {
        Fail();
        return;
    }

    if (state_.nOffset + UPDATE_BLOCK_SIZE >= image.length) {
        SendLastBlockAndFinish(image);
        return;
    }

    const UpdateReport report = BuildDataReport(
        state_.nBlockIndex, image.bytes().subspan(state_.nOffset, UPDATE_BLOCK_SIZE));
    if (!hid_.WriteReport(link_.hDevice, report)) {
        AfterFailedWrite();
        return;
    }
    const std::uint32_t percent = (state_.nOffset * 100u) / image.length;
    view_.SetPercentText(text::PercentText(percent));
    view_.SetProgress(static_cast<int>(percent));
    state_.nBlockIndex += 1;
    state_.nOffset += UPDATE_BLOCK_SIZE;
}

void UpdateSequence::SendLastBlockAndFinish(const FirmwareImage& image) {
    const UpdateReport last =
        BuildDataReport(state_.nBlockIndex, image.bytes().subspan(state_.nOffset));
    // Success is shown only when every report of the update reached the device.
    if (!hid_.WriteReport(link_.hDevice, last)) {
        AfterFailedWrite();
        return;
    }
    state_.nOffset = image.length;
    view_.SetPercentText(text::PercentText(100));
    view_.SetProgress(100);

    pause_.Wait(UPDATE_FINISH_PAUSE_MS);
    if (!hid_.WriteReport(link_.hDevice, BuildFinishReport(last))) {
        Fail();
        return;
    }
    EndUpdating();
    view_.ShowPlainBox(text::kSuccess);
    view_.SetNote(text::kBlankNote);
    view_.EnableUpdate(true);
}

// A data report that did not reach the unit. The dialog ends the update with its warning. The
// command line follows its unit through an unplug: a write that failed because the unit was
// pulled out suspends the update at this block, as the removal's announcement would, and the
// block is written again when the unit is back. Without a sign either way, the update waits
// a while, writing nothing, for the removal.
void UpdateSequence::AfterFailedWrite() {
    if (!options_.follow_unplug_through_failed_write || binder_ == nullptr) {
        Fail();
        return;
    }
    if (binder_->LeftBeforeItsRemoval()) return;
    removal_wait_ticks_ = UPDATE_REMOVAL_WAIT_TICKS;
    removal_wait_handle_ = link_.hDevice;
    removal_wait_path_ = link_.openPath;
}

// While the wait after a failed write lasts. At its end, a unit no longer listed has left;
// one still there refused the report, which is a failure.
bool UpdateSequence::StillWaitingForRemoval() {
    if (removal_wait_ticks_ == 0) return false;
    if (link_.hDevice != removal_wait_handle_) {
        if (link_.openPath != removal_wait_path_) {
            // Removed and opened again elsewhere between two ticks: it left, and is back.
            removal_wait_ticks_ = 0;
            return false;
        }
        // Closed and opened again where it was, as another device's removal makes every link
        // do: the unit never left, and the wait goes on.
        removal_wait_handle_ = link_.hDevice;
    }
    if (--removal_wait_ticks_ > 0) return true;
    if (!binder_->LeftBeforeItsRemoval()) Fail();
    return true;
}

void UpdateSequence::Fail() {
    // Cleared before the box: ticks handled while it is open must send nothing.
    EndUpdating();
    view_.ShowWarningBox(text::kTryAgain);
    view_.EnableUpdate(true);
    view_.SetNote(text::kInterrupted);
}

}  // namespace lumo
