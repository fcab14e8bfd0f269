// lumo-flash's exit status, the same on every platform. Scripts and production lines branch on
// these, so they never change meaning.
#pragma once

namespace lumo::runs {

enum ExitCode : int {
    kExitSuccess = 0,     // the update ended with every report written
    kExitFailed = 1,      // the update failed or was interrupted
    kExitNoDevice = 2,    // no device in update mode within --wait
    kExitUsage = 3,       // bad usage, bad image file, an image the device must not get, or a
                          // unit whose report lengths cannot carry the update
    kExitCannotOpen = 4,  // a device is present but cannot be opened
    kExitUnitBusy = 5,    // another update holds the unit; nothing was written
    kExitAborted = 130,   // aborted: Ctrl-C, SIGTERM; the console closed, log-off, shutdown
};

}  // namespace lumo::runs
