/*
 * Drives one command-line update through the LumoTool it hosts, standing in as the tool's
 * StatusView and Question. Begin or BeginOnArrival makes the first search. Before Update is
 * pressed, OnTick and OnDeviceChange wait, search again and give up when the wait runs out. After
 * that, they step the tool's timer, report progress, and treat unplug and replug as suspend and
 * resume under a timeout. Every ending passes through Fail, which stores and reports the reason,
 * and then Finish, which sets the exit code once. The tick, device, interrupt, terminate and box
 * handlers do nothing once it is set. result_ is the record handed to the recorder on Started and
 * on Ended.
 */
#include "runs/flash_run.h"

#include <cstdio>
#include <string>

#include "runs/exit_codes.h"
#include "runs/units.h"
#include "core/device_link.h"
#include "firmware/firmware_image.h"
#include "ports/status_texts.h"

namespace lumo::runs {

namespace {

// Retry() picks between these two texts: this one for a command-line run, the next for a station.
constexpr const char* kPutIntoUpdateMode =
    "put it into update mode again (hold HOME while plugging it in) and run lumo-flash again.";
constexpr const char* kReplugAtStation =
    "unplug it and plug it in again with HOME held: the station updates it again.";

// The command line's update: its questions are the run's, and it follows its unit through an
// unplug whether the removal is announced before the next write fails or after.
UpdateOptions ForTheRun(UpdateOptions options, Question* question) {
    // options arrives by value, so only the tool's copy carries this run as its question and the
    // follow-through-unplug setting.
    options.question = question;
    options.follow_unplug_through_failed_write = true;
    return options;
}

std::string ProductOf(bool variant) { return variant ? "7b16" : "c3d1"; }

// Rounds to the nearest millisecond: 2.5 s gives 2500 and 0.0004 s gives 0.
std::uint64_t Ms(double seconds) { return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5); }

}  // namespace

// tool_ is declared after settings_, so ForTheRun reads the already-moved settings_.update.
FlashRun::FlashRun(HidAccess& hid, Pause& pause, Clock& clock, RunReport& report,
                   RunSettings settings)
    : hid_(hid),
      clock_(clock),
      report_(report),
      settings_(std::move(settings)),
      tool_(hid_, *this, pause, ForTheRun(settings_.update, this)) {
    // Gives a run that ends before Begin a start time; BeginRun sets it again.
    result_.begin_ms = clock_.NowMs();
    if (settings_.unit) SetUnit(*settings_.unit);
    // The record's ID is made and given to the report before the run writes any report line.
    if (settings_.recorder) {
        result_.record_id = settings_.recorder->NewId();
        report_.SetRecord(result_.record_id);
    }
}

FlashRun::~FlashRun() { tool_.ReleaseDevice(); }

void FlashRun::SetUnit(const UnitEntry& unit) {
    result_.unit = unit;
    result_.product = ProductOf(unit.variant);
}

std::string FlashRun::Retry() const {
    return settings_.at_station ? kReplugAtStation : kPutIntoUpdateMode;
}

// Fail only records and reports; the caller must still call Finish. A known system error with name
// N and text T turns "text" into "text (N: T)". With an empty T it becomes "text (N)".
void FlashRun::Fail(std::string_view reason, std::string_view text, std::string_view next,
                    const SystemError& why) {
    std::string shown(text);
    if (why.Known()) {
        shown += " (" + why.name + (why.text.empty() ? "" : ": " + why.text) + ")";
        result_.system_error = why.name;
    }
    result_.reason = reason;
    result_.text = shown;
    report_.Failed(reason, shown, next);
}

void FlashRun::StopBeforeStart() { no_start_ = true; }

void FlashRun::EndUntouched() {
    Fail(kNotStartedReason, "Stopped before its update began.", "Nothing was written to it.");
    Finish(kExitAborted);
}

// Counts from update_begin_ms_, which PressUpdate sets only once streaming has begun.
std::uint64_t FlashRun::ElapsedMs() { return clock_.NowMs() - update_begin_ms_; }

ProgressFigures FlashRun::Figures() {
    return {tool_.update_state().nBlockIndex, blocks_, percent_, ElapsedMs()};
}

// The first code wins, so a box or Finish that comes after an abort changes nothing. With 40
// blocks, a failure at index 12 records block 12, and a success records 40.
void FlashRun::Finish(int code) {
    if (exit_code_) return;
    exit_code_ = code;
    result_.exit = code;
    result_.end_ms = clock_.NowMs();
    // Every block was written when it succeeded (the last one does not move the index).
    result_.block = code == kExitSuccess ? blocks_ : tool_.update_state().nBlockIndex;
    result_.phase = code == kExitSuccess ? UnitPhase::kDone : UnitPhase::kFailed;
    if (settings_.recorder) settings_.recorder->Ended(result_);
}

void FlashRun::Begin() { BeginRun(false); }

void FlashRun::BeginOnArrival() { BeginRun(true); }

// With refuse_several_units set, RefuseSeveralUnits decides the refusal. The reason is set
// directly, without Fail, and the run ends with exit status 2.
bool FlashRun::RefusedSeveralUnits() {
    if (!settings_.refuse_several_units || !RefuseSeveralUnits(ListUnits(hid_), report_))
        return false;
    result_.reason = "several-units";
    Finish(kExitNoDevice);
    return true;
}

bool FlashRun::RefusedByReportLengths(bool variant) {
    const std::optional<ReportLengths> lengths =
        hid_.DeclaredReportLengths(tool_.link_state().hDevice);
    // An undeclared length (none) lets the run go on; only declared lengths too short for the
    // update refuse it.
    if (!lengths || CarriesTheUpdate(*lengths)) return false;
    Fail(kReportLengthsReason,
         "The device declares " + std::to_string(lengths->output) + "-byte output and " +
             std::to_string(lengths->input) + "-byte input reports; the update needs " +
             std::to_string(UPDATE_REPORT_SIZE) + "-byte output and " +
             std::to_string(UPDATE_REPLY_SIZE) + "-byte input reports (report ID included). " +
             "Nothing was written.",
         "This is not a unit lumo-flash can update. If it is an Orvel-M8 held in update mode, "
         "report its product ID (" + ProductOf(variant) + ") and these lengths with lumo-flash's "
         "version.");
    Finish(kExitUsage);
    return true;
}

void FlashRun::BeginRun(bool arrived) {
    // The time and phase are set before the tool searches, because a search that connects leads to
    // PressUpdate at once. A wait of zero or less gives up here, without waiting for a tick.
    begin_ms_ = clock_.NowMs();
    result_.begin_ms = begin_ms_;
    result_.phase = UnitPhase::kPausing;
    last_search_ms_ = begin_ms_;
    if (arrived) {
        tool_.OnDeviceChange(kDeviceArrival, 0);
    } else {
        tool_.Start();
    }
    if (tool_.IsConnected()) {
        PressUpdate();
    } else if (settings_.wait_s <= 0) {
        GiveUpWaiting();
    } else {
        report_.Waiting(settings_.wait_s);
    }
}

void FlashRun::OnDeviceChange(unsigned event) {
    if (exit_code_) return;
    // These snapshots, taken before the tool handles the change, let AfterDeviceChange tell a new
    // open (the open count changed), a path change, and a connect or disconnect apart.
    const bool was_connected = tool_.IsConnected();
    const unsigned opens_before = hid_.opens();
    const std::string path_before = tool_.link_state().openPath;
    tool_.OnDeviceChange(event, 0);
    AfterDeviceChange(was_connected, opens_before, path_before);
}

void FlashRun::AfterDeviceChange(bool was_connected, unsigned opens_before,
                                 const std::string& path_before) {
    if (exit_code_) return;
    const bool connected = tool_.IsConnected();
    if (!pressed_) {
        // The first unit to appear while the run waits is chosen once the tool's pause after
        // its arrival is over: units plugged in together are all there by then.
        if (connected && !RefusedSeveralUnits()) PressUpdate();
        return;
    }
    // Outside an update, whether it never started or has ended, device changes only reach the
    // tool.
    if (!tool_.IsUpdating()) return;
    // Each open during the update is where the rest of the stream goes from here: after a
    // replug, or at once when another interface's removal made the link close and reopen.
    const bool quiet = settings_.several_units && was_connected && !suspended_ &&
                       tool_.link_state().openPath == path_before;
    if (connected && hid_.opens() != opens_before && !quiet) {
        report_.DeviceFound(hid_.last_path(), ProductOf(tool_.link_state().bVariantDevice),
                            tool_.link_state().openUnit, tool_.update_state().nBlockIndex);
    }
    // A disconnect starts the resume timer that OnTick checks. A reconnect while suspended counts
    // one resume.
    if (was_connected && !connected) {
        suspended_ = true;
        suspended_at_ms_ = clock_.NowMs();
        result_.phase = UnitPhase::kSuspended;
        report_.Suspended(Figures(), settings_.resume_timeout_s);
    } else if (!was_connected && connected && suspended_) {
        suspended_ = false;
        ++result_.resumes;
        result_.phase = UnitPhase::kResumed;
        report_.Resumed(Figures());
    }
}

void FlashRun::PressUpdate() {
    // pressed_ is set before any refusal, so a refused run is never pressed again by a later
    // arrival or tick.
    pressed_ = true;
    if (no_start_) {
        EndUntouched();
        return;
    }
    const bool variant = tool_.link_state().bVariantDevice;
    result_.product = ProductOf(variant);
    // A unit already given, by settings or SetUnit, is kept; otherwise one is made from the open
    // link.
    if (result_.unit.id.empty()) {
        const auto& link = tool_.link_state();
        result_.unit = {UnitId(link.openUnit, link.openPath), link.openPath, variant,
                        link.openUnit};
    }
    report_.DeviceFound(hid_.last_path(), ProductOf(variant), tool_.link_state().openUnit);
    // The refusals run in order, product first and then report lengths, and both come before the
    // tool writes anything.
    if (settings_.image_for_variant && *settings_.image_for_variant != variant) {
        Fail("wrong-product",
                       "The image file is for product " + ProductOf(!variant) +
                           ", but the device found is product " + ProductOf(variant) +
                           ". Nothing was written.",
                       "Plug in the device the image is for, or give the image for this one "
                       "(--image FILE --product " + ProductOf(variant) + ").");
        Finish(kExitUsage);
        return;
    }
    if (RefusedByReportLengths(variant)) return;
    const FirmwareImage& image = SelectFirmwareImage(settings_.update.images, variant);
    // Rounds up, so an image 2.5 blocks long takes 3 blocks.
    blocks_ = (image.length + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
    result_.blocks = blocks_;
    result_.image = !settings_.image_file.empty() ? settings_.image_file
                    : variant                     ? "built-in variant"
                                                  : "built-in primary";
    result_.image_bytes = image.length;
    result_.image_sha256 = variant ? settings_.variant_sha256 : settings_.primary_sha256;
    result_.stand_in = variant ? settings_.variant_stand_in : settings_.primary_stand_in;

    // The tool's start may call ShowWarningBox, which ends the run, or AskYesNo. That is why
    // exit_code_ is checked before IsUpdating tells a declined start apart.
    tool_.OnBnClickedUpdate();
    if (exit_code_) return;  // the start failed: its warning has been reported
    if (!tool_.IsUpdating()) {
        // Declined before anything was written (the stand-in question answered No).
        Fail("declined", "Nothing was written.",
                       "Run lumo-flash again with the image the device should get.");
        Finish(kExitUsage);
        return;
    }
    // From here on, ShowWarningBox reports a failure as write-failed rather than start-failed.
    started_ = true;
    result_.started = true;
    result_.phase = UnitPhase::kStreaming;
    report_.Started(ProductOf(variant), blocks_, image.length,
                    variant ? settings_.variant_sha256 : settings_.primary_sha256);
    update_begin_ms_ = clock_.NowMs();
    result_.update_begin_ms = update_begin_ms_;
    if (settings_.recorder) settings_.recorder->Started(result_);
}

void FlashRun::OnTick() {
    if (exit_code_) return;
    const std::uint64_t now = clock_.NowMs();
    // The notice comes when the window for a second Ctrl-C has lapsed.
    if (interrupts_.Lapsed(now)) report_.Notice("No second Ctrl-C: the update goes on.");
    // While waiting, a search runs every kWaitSearchMs, so a 10 s --wait makes about 20 searches
    // before GiveUpWaiting.
    if (!pressed_) {
        if (no_start_) {
            EndUntouched();
        } else if (now - begin_ms_ >= Ms(settings_.wait_s)) {
            GiveUpWaiting();
        } else if (now - last_search_ms_ >= kWaitSearchMs) {
            // Searched as an arrival would be: the dialog's texts and pause, then Update.
            last_search_ms_ = now;
            OnDeviceChange(kDeviceArrival);
        }
        return;
    }
    if (!tool_.IsUpdating()) return;

    const std::uint32_t before = tool_.update_state().nBlockIndex;
    const bool was_connected = tool_.IsConnected();
    const unsigned opens_before = hid_.opens();
    const std::string path_before = tool_.link_state().openPath;
    tool_.OnTimer(UPDATE_TIMER_ID);
    if (exit_code_) return;
    // A write that found the unit gone took it as its removal.
    if (was_connected && !tool_.IsConnected())
        AfterDeviceChange(was_connected, opens_before, path_before);
    // Progress is reported only when the block index moved, not on every tick.
    if (tool_.update_state().nBlockIndex != before) {
        result_.block = tool_.update_state().nBlockIndex;
        result_.percent = percent_;
        report_.Progress(Figures());
    }

    // The timeout counts from the disconnect. For example, with 60 s the run fails at the first
    // tick 60,000 ms after it.
    if (suspended_ && clock_.NowMs() - suspended_at_ms_ >= Ms(settings_.resume_timeout_s)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "The device did not come back within %g s; the update stopped at block %u "
                      "of %u.",
                      settings_.resume_timeout_s, tool_.update_state().nBlockIndex, blocks_);
        Fail("resume-timeout", text, "The device needs the update again: " + Retry());
        Finish(kExitFailed);
    }
}

void FlashRun::OnInterrupt() {
    if (exit_code_) return;
    // During an update, a first Ctrl-C only warns. A second one within the policy's window aborts,
    // and so does any Ctrl-C when no update is running.
    const bool second = interrupts_.OnInterrupt(clock_.NowMs()) == InterruptPolicy::Step::kSecond;
    if (tool_.IsUpdating() && !second) {
        report_.Notice(
            "Stopping now leaves the device without complete firmware. Press Ctrl-C again "
            "within 3 s to abort; otherwise the update goes on.");
        return;
    }
    Abort("Aborted by the user");
}

void FlashRun::OnTerminating(std::string_view cause) {
    if (exit_code_) return;
    Abort(cause);
}

void FlashRun::Abort(std::string_view cause) {
    // While updating, the text gives the position, such as "Aborted by the user at block 12 of
    // 40."
    if (tool_.IsUpdating()) {
        Fail("aborted",
             std::string(cause) + " at block " + std::to_string(tool_.update_state().nBlockIndex) +
                 " of " + std::to_string(blocks_) + ".",
             "The device is left without complete firmware and needs the update again: " +
                 Retry());
    } else {
        Fail("aborted", std::string(cause) + ".", "Nothing was written to a device.");
    }
    Finish(kExitAborted);
}

void FlashRun::GiveUpWaiting() {
    // A device that is seen but could not be opened ends with exit status 4; no device at all ends
    // with exit status 2.
    if (hid_.last_open_failed()) {
        Fail("cannot-open",
             "An Orvel-M8 in update mode is present but cannot be opened: " + hid_.last_path(),
             std::string("Give your user access to it (see the message above about its node), "
                         "or close the program that holds it, then ") +
                 (settings_.at_station ? "unplug it and plug it in again." :
                                         "run lumo-flash again."));
        Finish(kExitCannotOpen);
        return;
    }
    Fail("no-device", std::string(text::kNotConnected),
                   "Hold the device's HOME button while plugging it in, then run lumo-flash "
                   "again (--wait SECONDS waits for it).");
    Finish(kExitNoDevice);
}

void FlashRun::ShowWarningBox(std::string_view text) {
    if (exit_code_) return;
    // Boxes are sorted in this order: the busy text, then a claim failure before the start, then
    // start-failed or write-failed by started_. Every branch ends the run.
    if (text == text::kUnitBusy) {
        Fail("unit-busy", text,
             settings_.at_station
                 ? "Nothing was written. Unplug it and plug it in again once the other update "
                   "has ended."
                 : "Nothing was written. Run lumo-flash again when the other update has ended, "
                   "or choose another unit (--list, --device ID).");
        Finish(kExitUnitBusy);
        return;
    }
    if (const UnitClaims* claims = settings_.update.claims;
        !started_ && claims && !claims->ClaimFailure().empty()) {
        Fail("claim-failed", "The unit could not be claimed: " + claims->ClaimFailure(),
             std::string("Nothing was written. Put right what stopped the claim, then ") +
                 (settings_.at_station ? "unplug it and plug it in again." :
                                         "run lumo-flash again."));
        Finish(kExitFailed);
        return;
    }
    const SystemError& why = hid_.last_failure();
    if (!started_) {
        Fail("start-failed", text,
             "The device did not take the start of the update; nothing else was written. " +
                 (settings_.at_station ? "Unplug it and plug it in again with HOME held: the "
                                         "station updates it again."
                                       : "Unplug it, " + std::string(kPutIntoUpdateMode)),
             why);
    } else {
        Fail("write-failed", text,
             "The update stopped part-way and the device is left without complete firmware: " +
                 Retry(),
             why);
    }
    Finish(kExitFailed);
}

// The plain box is the tool's success message, so the block count is shown as complete and the
// percentage as 100.
void FlashRun::ShowPlainBox(std::string_view text) {
    if (exit_code_) return;
    ProgressFigures figures = Figures();
    figures.block = blocks_;
    result_.percent = 100;
    report_.Done(figures, text, "The device has its new firmware; you can unplug it now.");
    Finish(kExitSuccess);
}

bool FlashRun::AskYesNo(std::string_view text) {
    if (settings_.allow_stand_in) {
        report_.Notice(std::string(text) + " (yes: --allow-stand-in)");
        return true;
    }
    report_.Notice(std::string(text) + " (no: --allow-stand-in not given)");
    return false;
}

}  // namespace lumo::runs
