// One firmware update: the start report and its reply on a press of Update, then one data
// report per timer tick and, with the last one, the finish report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/device_link_state.h"
#include "core/update_state.h"
#include "firmware/firmware_image.h"
#include "firmware/firmware_provenance.h"
#include "ports/hid_access.h"
#include "ports/pause.h"
#include "ports/question.h"
#include "ports/status_view.h"
#include "ports/unit_claims.h"
#include "ports/update_lifetime.h"

namespace lumo {

inline constexpr std::uintptr_t UPDATE_TIMER_ID = 5;
inline constexpr unsigned UPDATE_TIMER_PERIOD_MS = 10;
inline constexpr unsigned UPDATE_REPLY_PAUSE_MS = 300;   // between start report and reply
inline constexpr unsigned UPDATE_FINISH_PAUSE_MS = 500;  // before the finish report
// How long a failed write that shows no sign of its unit leaving waits, with nothing written,
// for its removal to be announced before it counts as a failure (in timer ticks: 2 s). Some
// drivers fail a write to a unit being pulled out with a general error, and announce the
// removal only later.
inline constexpr unsigned UPDATE_REMOVAL_WAIT_TICKS = 200;

// What a front end may give an update beyond the ports that every one has. The objects
// pointed to must outlive the sequence.
struct UpdateOptions {
    FirmwarePair images{};               // the images to stream; the built-in pair by default
    // The images are stand-ins, not device firmware: a start asks the question first, and
    // without a question to ask nothing is written.
    bool stand_ins = g_firmwareProvenance.HasStandIns();
    Question* question = nullptr;        // asks the user a yes/no question
    UpdateLifetime* lifetime = nullptr;  // told when an update starts and ends
    UnitClaims* claims = nullptr;        // one writer per unit, across our programs
    // A data report whose write failed because its unit was pulled out, before the removal was
    // announced, suspends the update as the removal would, instead of ending it with the
    // warning: lumo-flash follows its unit through an unplug whichever comes first. The dialog
    // keeps the warning.
    bool follow_unplug_through_failed_write = false;
};

class UnitBinder;

class UpdateSequence {
  public:
    UpdateSequence(const DeviceLinkState& link, UpdateState& state, HidAccess& hid,
                   StatusView& view, Pause& pause, UpdateOptions options = {})
        : link_(link), state_(state), hid_(hid), view_(view), pause_(pause), options_(options) {}

    // An update still under way ends with its sequence: the lifetime is told.
    ~UpdateSequence();

    UpdateSequence(const UpdateSequence&) = delete;
    UpdateSequence& operator=(const UpdateSequence&) = delete;

    // A click on Update.
    void OnBnClickedUpdate();

    // A timer tick; ticks of other timers are ignored. The platform dialog passes the message
    // on to its base class afterwards.
    void OnTimer(std::uintptr_t timer_id);

    const UpdateOptions& options() const { return options_; }

    // Told when an update takes its unit and lets it go (the device link).
    void SetBinder(UnitBinder* binder) { binder_ = binder; }

  private:
    bool StandInsConfirmed();
    bool UnitClaimed();
    void LetItsPortGo();
    void ReleaseClaim();
    bool SendStartAndReadReply();
    void Tick();
    void SendLastBlockAndFinish(const FirmwareImage& image);
    void Fail();
    void AfterFailedWrite();
    bool StillWaitingForRemoval();
    void BeginUpdating();
    void EndUpdating();

    const DeviceLinkState& link_;
    UpdateState& state_;
    HidAccess& hid_;
    StatusView& view_;
    Pause& pause_;
    UpdateOptions options_;
    bool stand_ins_confirmed_ = false;  // Yes once is Yes for the life of the sequence
    UnitBinder* binder_ = nullptr;
    unsigned removal_wait_ticks_ = 0;  // left of the wait after a failed write
    HidHandle removal_wait_handle_ = kNullHandle;  // the handle whose write failed
    std::string removal_wait_path_;                // and the interface it was open on
    // The keys held for the update, and the sighting they were taken for (none while only the
    // keys that name it away from its port are held).
    std::vector<std::string> claimed_keys_;
    std::string claimed_path_;
    UnitIdentity claimed_unit_;
};

}  // namespace lumo
