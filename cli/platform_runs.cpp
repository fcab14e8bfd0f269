/*
 * Puts together the three kinds of run over what a RunPlatform gives. Each Run function hands the
 * platform's loop a maker; once the loop has its clock, pause and lifetime, the maker builds the
 * settings with SettingsWith and returns a FlashRun, MultiRun or Station. Claims for one unit and
 * the ConsoleUnits output for several are made before the loop, so they outlive the run the maker
 * returns. RunCommand passes the three Run functions as callbacks to the general RunCommand, which
 * chooses among them.
 */
#include "cli/platform_runs.h"

#include <utility>

#include "cli/console_units.h"
#include "runs/flash_run.h"
#include "runs/station.h"

namespace lumo::cli {

using namespace runs;

namespace {

// Holds a pointer to `lifetime`, which the loop owns, so the settings must not be used after the
// loop's call returns.
RunSettings SettingsWith(const RunPlatform& platform, const Options& options,
                         const ImageChoice& images, UpdateLifetime& lifetime) {
    RunSettings settings = SettingsFor(options, images);
    settings.recorder = platform.recorder;
    settings.update.lifetime = &lifetime;
    // The platforms' HID access takes calls on different devices at once.
    settings.replies_apart = true;
    settings.identities_aside = true;
    return settings;
}

// A platform without make_strand gives an empty StrandMaker. The returned function keeps
// references to platform, clock and pause, so it is valid only while the loop is running.
StrandMaker StrandsOn(const RunPlatform& platform, Clock& clock, Pause& pause) {
    if (!platform.make_strand) return {};
    return [&platform, &clock, &pause] { return platform.make_strand(clock, pause); };
}

}  // namespace

int RunUpdate(const RunPlatform& platform, const Options& options, HidAccess& hid,
              ConsoleReport& report, const ImageChoice& images,
              const std::optional<UnitEntry>& unit) {
    // Made once, outside the loop, so that the raw pointer put in the settings stays valid for the
    // whole run; null when the platform has no claims.
    const std::unique_ptr<UnitClaims> claims =
        platform.make_claims ? platform.make_claims() : nullptr;
    return platform.loop([&](Clock& clock, Pause& pause, UpdateLifetime& lifetime) {
        RunSettings settings = SettingsWith(platform, options, images, lifetime);
        settings.update.claims = claims.get();
        settings.unit = unit;
        return std::make_unique<FlashRun>(hid, pause, clock, report, std::move(settings));
    });
}

int RunAll(const RunPlatform& platform, const Options& options, HidAccess& hid,
           ConsoleReport& report, const ImageChoice& images, const std::vector<UnitEntry>& units) {
    // Lives across the loop call; Watch is called inside the maker, with the terminal's form and
    // size and the notice stream to route above the live view.
    ConsoleUnits output(platform.out, platform.err, report.mode());
    return platform.loop([&](Clock& clock, Pause& pause, UpdateLifetime& lifetime) {
        output.Watch(platform.form, platform.columns, platform.rows, platform.notices);
        return std::make_unique<MultiRun>(hid, pause, clock, output, units,
                                          SettingsWith(platform, options, images, lifetime),
                                          platform.make_claims, StrandsOn(platform, clock, pause));
    });
}

int RunStation(const RunPlatform& platform, const Options& options, HidAccess& hid,
               ConsoleReport& report, const ImageChoice& images) {
    ConsoleUnits output(platform.out, platform.err, report.mode());
    return platform.loop([&](Clock& clock, Pause& pause, UpdateLifetime& lifetime) {
        output.Watch(platform.form, platform.columns, platform.rows, platform.notices);
        return std::make_unique<Station>(hid, pause, clock, output,
                                         SettingsWith(platform, options, images, lifetime),
                                         platform.make_claims, StrandsOn(platform, clock, pause));
    });
}

int RunCommand(const Options& options, HidAccess& hid, ConsoleReport& report,
               const RunPlatform& platform) {
    // Each callback captures `platform` by reference and adds it to the arguments the general
    // RunCommand passes.
    return RunCommand(
        options, hid, platform.out, report,
        [&](const Options& o, HidAccess& h, ConsoleReport& r, const ImageChoice& i,
            const std::optional<UnitEntry>& u) { return RunUpdate(platform, o, h, r, i, u); },
        [&](const Options& o, HidAccess& h, ConsoleReport& r, const ImageChoice& i,
            const std::vector<UnitEntry>& u) { return RunAll(platform, o, h, r, i, u); },
        [&](const Options& o, HidAccess& h, ConsoleReport& r, const ImageChoice& i) {
            return RunStation(platform, o, h, r, i);
        });
}

}  // namespace lumo::cli
