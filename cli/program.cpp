#include "cli/program.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <utility>

#include "cli/commands.h"
#include "cli/console_report.h"
#include "cli/notice_lines.h"
#include "runs/exit_codes.h"
#include "runs/run_recorder.h"

namespace lumo::cli {

using namespace runs;

int RunProgram(const Options& options, const ProgramPlatform& platform) {
    if (options.version) {
        PrintVersion(std::cout, options.json);
        return kExitSuccess;
    }
    if (options.records) {
        return records::RunRecordsCommand(*options.records, options.records_target,
                                          platform.records(), std::cout, std::cerr);
    }
    const OutputMode mode = options.json             ? OutputMode::kJson
                            : platform.stdout_terminal ? OutputMode::kTerminal
                                                       : OutputMode::kLines;
    ConsoleReport report(std::cout, std::cerr, mode);
    // Every line for the person at the console, also from the platform's parts: above the live
    // view while it is on.
    NoticeLines notice_lines(std::cerr);
    std::ostream notices(&notice_lines);
    // The lines of the records' threads: above the live view while the loop runs.
    ThreadNotices other_threads(std::cerr);
    const std::unique_ptr<HidAccess> hid = platform.hid(notices);
    RunPlatform runs = platform.runs(notices, notice_lines, other_threads);
    // Every update attempt is kept, in records opened before anything is written to a device.
    std::unique_ptr<records::RecordSink> sink;
    std::optional<RunRecorder> recorder;
    if (!options.list) {
        records::OpenedRecords opened = platform.open_records(other_threads);
        if (!opened.error.empty()) {
            std::cerr << opened.error << std::endl;
            return kExitUsage;
        }
        if (!opened.warning.empty()) notices << opened.warning << std::endl;
        sink = records::SinkFor(std::move(opened.store), other_threads.Notice());
        recorder.emplace(*sink, options.station_name);
        runs.recorder = &*recorder;
    }
    const int status = RunCommand(options, *hid, report, runs);
    // A store that could not keep this run's records is said in the events too.
    if (sink) {
        const auto unkept = sink->Unkept(std::chrono::seconds(2));
        report.RecordsUnkept(unkept.count, unkept.where, unkept.reason);
    }
    return status;
}

}  // namespace lumo::cli
