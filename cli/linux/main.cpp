// lumo-flash on Linux: one thread, one poll(2) loop over the udev monitor, a 10 ms timer fd and
// a signal fd for Ctrl-C and SIGTERM, feeding the portable run; a logind inhibitor lock against
// sleep and shutdown while an update is under way, and a lock file on the unit it updates.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "runs/exit_codes.h"
#include "runs/linux/ucontext_strand.h"
#include "cli/notice_lines.h"
#include "cli/options.h"
#include "cli/platform_runs.h"
#include "cli/program.h"
#include "cli/records_command.h"
#include "runs/run_events.h"
#include "runs/run_recorder.h"
#include "cli/thread_notices.h"
#include "platform/linux/hidraw_access.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/udev_monitor.h"
#include "platform/linux/unit_lock_file.h"
#include "stores/sql/open_records.h"

namespace {

using namespace lumo::cli;
using namespace lumo::runs;

// What `lumo-flash records` opens here: SQLite, PostgreSQL and journals, a database out of reach
// being an error rather than a queue; and the outbox's delivery for --sync.
records::RecordsPlatform LinuxRecordsPlatform() {
    records::RecordsPlatform platform;
    platform.open = [](const std::optional<std::string>& target) {
        lumo::records::OpenSettings settings;
        settings.purpose = lumo::records::OpenFor::kRead;
        return lumo::records::OpenRecords(target, settings);
    };
    platform.sync = [](const std::string& url, std::ostream& out, std::ostream& err) {
        return lumo::records::SyncOutbox(url, out, err);
    };
    return platform;
}

class SteadyClock : public Clock {
  public:
    std::uint64_t NowMs() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
};

class SleepPause : public lumo::Pause {
  public:
    void Wait(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The event loop of a run (one unit, --all or --station): Ctrl-C and SIGTERM arrive as readable
// data, never in the middle of a write, and so does a resize of the terminal (SIGWINCH); ticks
// every 10 ms; udev's arrivals and removals.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

bool BlockStopSignals() {
    const sigset_t signals = StopSignals();
    return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

// SIGWINCH is ignored unless caught, and a thread that does not block it may take it: blocked in
// every thread (from the start of main, before any starts) it waits for the loop's signal fd.
bool BlockResizeSignal() {
    sigset_t resize;
    sigemptyset(&resize);
    sigaddset(&resize, SIGWINCH);
    return pthread_sigmask(SIG_BLOCK, &resize, nullptr) == 0;
}

// The terminal's columns and rows, when standard output is one.
std::optional<winsize> TerminalSize() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return size;
}

// A Ctrl-C or SIGTERM that came while the stop signals are blocked and the loop is not yet
// reading them: opening the records gives up its wait on a server for it.
bool StopPending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    const sigset_t signals = StopSignals();
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&signals, signal) == 1 && sigismember(&pending, signal) == 1) return true;
    }
    return false;
}

// `others`: the notices of other threads, written into `notices` by this thread while it loops.
int Loop(RunEvents& run, lumo::linux_hid::UdevHidMonitor& monitor, std::ostream& notices,
         ThreadNotices& others) {
    sigset_t signals = StopSignals();
    sigaddset(&signals, SIGWINCH);
    if (!BlockStopSignals() || !BlockResizeSignal()) return kExitFailed;
    Fd signal_fd{signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC)};
    Fd timer_fd{timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)};
    if (signal_fd.fd < 0 || timer_fd.fd < 0) {
        std::perror("lumo-flash: cannot set up its event loop");
        return kExitFailed;
    }
    constexpr long kTickNs = lumo::UPDATE_TIMER_PERIOD_MS * 1000000L;
    const itimerspec period{{0, kTickNs}, {0, kTickNs}};

    ThreadNotices::WhileLooping other_threads(others, notices);
    run.Begin();
    timerfd_settime(timer_fd.fd, 0, &period, nullptr);

    while (!run.exit_code()) {
        pollfd fds[3] = {{signal_fd.fd, POLLIN, 0}, {timer_fd.fd, POLLIN, 0},
                         {monitor.fd(), POLLIN, 0}};
        const nfds_t count = monitor.fd() >= 0 ? 3 : 2;
        if (poll(fds, count, 1000) < 0) {
            if (errno == EINTR) continue;
            std::perror("lumo-flash: poll");
            return kExitFailed;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(signal_fd.fd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo != SIGWINCH) {
                    run.OnInterrupt();
                } else if (const auto size = TerminalSize()) {
                    run.OnResize(size->ws_col, size->ws_row);
                }
            }
        }
        if (count == 3 && (fds[2].revents & POLLIN)) {
            while (const auto event = monitor.NextEvent()) run.OnDeviceChange(*event);
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t expirations = 0;
            // Missed periods count as one tick, as a window's timer coalesces them.
            if (read(timer_fd.fd, &expirations, sizeof expirations) == sizeof expirations)
                run.OnTick();
        }
        other_threads.Drain();
    }
    return *run.exit_code();
}

// The loop around one run: udev's events, the 10 ms timer, the signals; sleep and shutdown
// held off through logind from the first update's start to the last one's end.
int RunInLoop(const RunMaker& make, std::ostream& notices, ThreadNotices& others) {
    // The monitor exists before the first search, so a device plugged in meanwhile is seen.
    lumo::linux_hid::UdevHidMonitor monitor;
    SteadyClock clock;
    SleepPause pause;
    lumo::linux_power::LogindInhibitor inhibitor("lumo-flash", notices);
    const std::unique_ptr<RunEvents> run = make(clock, pause, inhibitor);
    return Loop(*run, monitor, notices, others);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    BlockResizeSignal();
    auto parsed = ParseOptions(argc, argv, std::cout, std::cerr);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    const Options& options = std::get<Options>(parsed);

    ProgramPlatform platform;
    platform.stdout_terminal = isatty(STDOUT_FILENO) != 0;
    platform.records = LinuxRecordsPlatform;
    platform.hid = [](std::ostream& notices) {
        return std::make_unique<lumo::linux_hid::HidrawAccess>(notices, LUMO_UDEV_RULE_FILE,
                                                               "lumo-flash");
    };
    // One writer per unit, also against another lumo-flash and the dialog: a lock file per
    // unit. Each unit of --all and --station on a stack of its own.
    platform.runs = [&options](std::ostream& notices, NoticeLines& notice_lines,
                               ThreadNotices& other_threads) {
        RunPlatform runs{
            [&notices, &other_threads](const RunMaker& make) {
                return RunInLoop(make, notices, other_threads);
            },
            [&notices] {
                return std::make_unique<lumo::linux_hid::LockFileClaims>(notices, "lumo-flash");
            },
            [](Clock& clock, lumo::Pause& pause) {
                return std::make_unique<UcontextStrand>(clock, pause);
            },
            std::cout, notices,
            ChooseOutputForm(FactsFromEnvironment(isatty(STDOUT_FILENO) != 0, options.json))};
        runs.notices = &notice_lines;
        if (const auto size = TerminalSize()) {
            runs.columns = size->ws_col;
            runs.rows = size->ws_row;
        }
        return runs;
    };
    platform.open_records = [&options](ThreadNotices& other_threads) {
        // Ctrl-C and SIGTERM are read by the loop, never taken by a thread: blocked before the
        // records' writer thread starts, which inherits the mask.
        BlockStopSignals();
        lumo::records::OpenSettings settings;
        settings.stop_requested = StopPending;
        settings.notice = other_threads.Notice();
        return lumo::records::OpenRecords(options.records_target, settings);
    };
    return RunProgram(options, platform);
}
