// lumo-flash from its options to its exit status, the same on every platform: --version, the
// records command, or a run (one unit, --all, --station) with its console output and the
// record of every attempt. A platform's main.cpp hands over only what differs there.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "cli/options.h"
#include "cli/platform_runs.h"
#include "cli/records_command.h"
#include "cli/thread_notices.h"
#include "ports/hid_access.h"

namespace lumo::cli {

struct ProgramPlatform {
    // Whether standard output is a terminal (a console on Windows).
    bool stdout_terminal = false;
    // What `lumo-flash records` opens and delivers here.
    std::function<records::RecordsPlatform()> records;
    // The HID access; it says its troubles on `notices`.
    std::function<std::unique_ptr<HidAccess>(std::ostream& notices)> hid;
    // How runs are made here: the event loop, claims, strands, the output's form and size.
    // `notices` is the stream behind `notice_lines`; `other_threads` carries the lines of the
    // records' threads into the loop.
    std::function<RunPlatform(std::ostream& notices, NoticeLines& notice_lines,
                              ThreadNotices& other_threads)>
        runs;
    // Opens the records of a run, before anything is written to a device.
    std::function<records::OpenedRecords(ThreadNotices& other_threads)> open_records;
};

int RunProgram(const Options& options, const ProgramPlatform& platform);

}  // namespace lumo::cli
