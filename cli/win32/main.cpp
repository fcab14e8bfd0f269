// lumo-flash.exe: a console program. One thread runs a message loop for a hidden window
// that gets the 10 ms timer (SetTimer) and device-change notifications
// (RegisterDeviceNotificationW), and feeds them to the portable run. Ctrl-C, Ctrl-Break and the
// console closing arrive on a thread of the system's; they are posted to the window, so the run
// only ever sees them between two events. The end of the session arrives on the window
// (WM_QUERYENDSESSION, then perhaps WM_ENDSESSION): a program that uses windows gets no console
// events for log-off and shutdown, and a console program may not refuse them.
#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "runs/exit_codes.h"
#include "cli/notice_lines.h"
#include "cli/options.h"
#include "cli/platform_runs.h"
#include "cli/program.h"
#include "cli/records_command.h"
#include "stores/odbc/open_odbc.h"
#include "records/records_target.h"
#include "runs/run_recorder.h"
#include "runs/run_events.h"
#include "cli/thread_notices.h"
#include "runs/win32/fiber_strand.h"
#include "platform/win32/console_terminal.h"
#include "platform/win32/sleep_shutdown_blocker.h"
#include "platform/win32/timer_resolution.h"
#include "platform/win32/unit_mutex_claims.h"
#include "platform/win32/win32_hid_access.h"

namespace {

using namespace lumo::cli;
using namespace lumo::runs;

constexpr UINT kInterruptMessage = WM_APP + 1;    // Ctrl-C, Ctrl-Break
constexpr UINT kTerminatingMessage = WM_APP + 2;  // the console closed, log-off, shutdown
constexpr wchar_t kWindowClass[] = L"LumoFlashEvents";
// Windows ends a process a few seconds (5 by default) after the console closed; the run
// reports and the process ends well inside that, and this is the latest it ends on its own.
constexpr DWORD kTerminationGraceMs = 4000;

// The console handler's only way to the window (it runs on another thread).
std::atomic<HWND> g_events_window{nullptr};

class TickClock : public Clock {
  public:
    std::uint64_t NowMs() override { return GetTickCount64(); }
};

class SleepPause : public lumo::Pause {
  public:
    void Wait(std::uint32_t ms) override { Sleep(ms); }
};

// What ends the process whatever it does, in the run's words.
const char* TerminationCause(DWORD console_event) {
    switch (console_event) {
        case CTRL_CLOSE_EVENT:
            return "The console window was closed";
        case CTRL_LOGOFF_EVENT:
            return "The user is logging off";
        case CTRL_SHUTDOWN_EVENT:
            return "Windows is shutting down";
        default:
            return nullptr;
    }
}

BOOL WINAPI OnConsoleControl(DWORD type) {
    const HWND window = g_events_window.load();
    if (window == nullptr) return FALSE;  // no run yet: the default ends the process
    if (TerminationCause(type) == nullptr) {
        PostMessageW(window, kInterruptMessage, type, 0);
        return TRUE;
    }
    // Windows ends the process as soon as this returns. So it does not return: the loop reports
    // the abort and wmain returns its exit status, which ends the process and this thread with
    // it. Should the loop not get there in time, the process still ends with that status.
    PostMessageW(window, kTerminatingMessage, type, 0);
    Sleep(kTerminationGraceMs);
    ExitProcess(kExitAborted);
}

// Stops the run and lets each unit reach its end before the session ends: a unit inside one of
// its pauses takes the stop when the pause is over, so the ticks go on, for a bounded time.
void EndBeforeSessionEnds(RunEvents& run, const char* cause) {
    run.OnTerminating(cause);
    const ULONGLONG deadline = GetTickCount64() + kTerminationGraceMs;
    while (!run.exit_code() && GetTickCount64() < deadline) {
        Sleep(lumo::UPDATE_TIMER_PERIOD_MS);
        run.OnTick();
    }
}

LRESULT CALLBACK EventsProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* run = reinterpret_cast<RunEvents*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (run != nullptr) {
        switch (message) {
            case WM_QUERYENDSESSION:
                // A console program cannot refuse: Windows ends it once this returns, and
                // WM_ENDSESSION may never come. So the run stops here, and every unit's record
                // is written with its true state and block, before the answer.
                EndBeforeSessionEnds(*run, (lparam & ENDSESSION_LOGOFF) != 0
                                               ? TerminationCause(CTRL_LOGOFF_EVENT)
                                               : TerminationCause(CTRL_SHUTDOWN_EVENT));
                return TRUE;
            case WM_TIMER:
                if (wparam == lumo::UPDATE_TIMER_ID) run->OnTick();
                return 0;
            case WM_DEVICECHANGE:
                run->OnDeviceChange(static_cast<unsigned>(wparam));
                return TRUE;
            case WM_ENDSESSION:
                // The session really ends, whatever this window answered to
                // WM_QUERYENDSESSION (a forced log-off does not ask), and the process with it
                // once this returns.
                if (wparam) {
                    run->OnTerminating((lparam & ENDSESSION_LOGOFF) != 0
                                           ? TerminationCause(CTRL_LOGOFF_EVENT)
                                           : TerminationCause(CTRL_SHUTDOWN_EVENT));
                }
                return 0;
            case kInterruptMessage:
                run->OnInterrupt();
                return 0;
            case kTerminatingMessage:
                run->OnTerminating(TerminationCause(static_cast<DWORD>(wparam)));
                return 0;
            default:
                break;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The console's window size, looked at every tenth tick: a console tells a resize only to a
// program that reads its input, and this one reads none.
class ConsoleSizeWatch {
  public:
    explicit ConsoleSizeWatch(HANDLE output)
        : output_(output), size_(lumo::win32::ConsoleWindowSize(output)) {}

    void OnTick(RunEvents& run) {
        if (!size_ || ++ticks_ % 10 != 0) return;
        const auto size = lumo::win32::ConsoleWindowSize(output_);
        if (!size || (size->columns == size_->columns && size->rows == size_->rows)) return;
        size_ = size;
        run.OnResize(size->columns, size->rows);
    }

  private:
    HANDLE output_;
    std::optional<lumo::win32::ConsoleSize> size_;  // none: not a console
    unsigned ticks_ = 0;
};

// The event window and its message loop around one run (one unit, --all or --station). The
// notices of other threads are written into `notices` from this thread while it loops.
int RunOnWindow(const RunMaker& make, std::ostream& notices, ThreadNotices& others,
                HANDLE output) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = EventsProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);
    // A hidden top-level window, not a message-only one: only top-level windows are asked
    // before shutdown and log-off (WM_QUERYENDSESSION).
    const HWND window = CreateWindowExW(0, kWindowClass, L"lumo-flash", WS_OVERLAPPED, 0, 0, 0, 0,
                                        nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        std::cerr << "lumo-flash: cannot create its event window (error " << GetLastError()
                  << ")\n";
        return kExitFailed;
    }
    // Registered before the first search, so a device plugged in meanwhile is reported. HID
    // interfaces only: other classes' events would each cost a search.
    lumo::RegisterHidInterfaceNotifications(window);

    TickClock clock;
    SleepPause pause;
    // Keeps the system awake while an update is under way, and names the update as the reason
    // on this window; made before the run, which ends an update still under way.
    lumo::win32::SleepShutdownBlocker blocker;
    blocker.set_window(window);
    const std::unique_ptr<RunEvents> run = make(clock, pause, blocker);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(run.get()));
    g_events_window.store(window);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);

    {
        ThreadNotices::WhileLooping other_threads(others, notices);
        ConsoleSizeWatch console_size(output);
        run->Begin();
        // Exact if the run began with an update (its unit was there at once).
        lumo::win32::SetUpdateTimer(window, lumo::UPDATE_TIMER_ID, lumo::UPDATE_TIMER_PERIOD_MS,
                                    nullptr, blocker.under_way());
        MSG msg;
        while (!run->exit_code() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            if (msg.message == WM_TIMER && msg.wParam == lumo::UPDATE_TIMER_ID) {
                console_size.OnTick(*run);
            }
            other_threads.Drain();
        }
    }
    g_events_window.store(nullptr);
    KillTimer(window, lumo::UPDATE_TIMER_ID);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    const int code = run->exit_code().value_or(kExitFailed);
    blocker.set_window(nullptr);  // the reason goes while its window is still there
    DestroyWindow(window);
    return code;
}

// A database target (postgresql://..., odbc:DSN=...) goes through ODBC; any other is the
// journal's.
bool IsDatabaseTarget(const std::optional<std::string>& target) {
    return target && (lumo::records::KindOf(*target) == lumo::records::TargetKind::kPostgres ||
                      lumo::records::IsOdbcTarget(*target));
}

lumo::records::OdbcOpenSettings OdbcSettings(const Options& options, bool reading) {
    lumo::records::OdbcOpenSettings settings;
    settings.for_reading = reading;
    if (!options.odbc_driver.empty()) settings.driver = options.odbc_driver;
    return settings;
}

lumo::records::OpenedRecords OpenTarget(const Options& options,
                                        const lumo::records::OdbcOpenSettings& settings) {
    if (IsDatabaseTarget(options.records_target))
        return lumo::records::OpenOdbcRecords(*options.records_target, settings);
    return lumo::records::OpenJournalTarget(options.records_target);
}

// What `lumo-flash records` opens here: journals, and databases through ODBC (a database out of
// reach being an error rather than a queue); and the outbox journal's delivery for --sync.
records::RecordsPlatform WindowsRecordsPlatform(const Options& options) {
    records::RecordsPlatform platform;
    platform.open = [&options](const std::optional<std::string>&) {
        return OpenTarget(options, OdbcSettings(options, true));
    };
    platform.sync = [&options](const std::string& target, std::ostream& out, std::ostream& err) {
        return lumo::records::SyncOdbcOutbox(target, out, err, OdbcSettings(options, false));
    };
    return platform;
}

bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The texts are UTF-8 (some carry full-width punctuation). The console is given back as it
    // was on every way out of wmain (the end of the console itself needs nothing given back).
    const lumo::win32::ConsoleLeftAsFound console(GetStdHandle(STD_OUTPUT_HANDLE));
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> utf8;
    for (int i = 0; i < argc; ++i) utf8.push_back(lumo::Utf8FromWide(argv[i]));
    std::vector<const char*> args;
    for (const std::string& a : utf8) args.push_back(a.c_str());

    auto parsed = ParseOptions(argc, args.data(), std::cout, std::cerr);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    const Options& options = std::get<Options>(parsed);

    ProgramPlatform platform;
    platform.stdout_terminal = IsConsole(STD_OUTPUT_HANDLE);
    platform.records = [&options] { return WindowsRecordsPlatform(options); };
    platform.hid = [](std::ostream&) { return std::make_unique<lumo::Win32HidAccess>(); };
    // One writer per unit, across our programs: a named mutex per unit. Each unit of --all and
    // --station on a fiber of its own.
    platform.runs = [&options](std::ostream& notices, NoticeLines& notice_lines,
                               ThreadNotices& other_threads) {
        RunPlatform runs{
            [&notices, &other_threads](const RunMaker& make) {
                return RunOnWindow(make, notices, other_threads,
                                   GetStdHandle(STD_OUTPUT_HANDLE));
            },
            [] { return std::make_unique<lumo::UnitMutexClaims>(); },
            [](Clock& clock, lumo::Pause& pause) {
                return std::make_unique<FiberStrand>(clock, pause);
            },
            std::cout, notices};
        runs.notices = &notice_lines;
        // The live view of several units on a console that takes virtual-terminal sequences.
        const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        const bool console = IsConsole(STD_OUTPUT_HANDLE);
        const bool vt = console && !options.json && lumo::win32::EnableVirtualTerminal(output);
        runs.form = ChooseOutputForm(FactsFromEnvironment(console, options.json, vt));
        if (const auto size = lumo::win32::ConsoleWindowSize(output)) {
            runs.columns = size->columns;
            runs.rows = size->rows;
        }
        return runs;
    };
    // The journal, or a database through its outbox journal, whose delivery's lines go through
    // the loop's thread (above the live view, never over it).
    platform.open_records = [&options](ThreadNotices& other_threads) {
        lumo::records::OdbcOpenSettings settings = OdbcSettings(options, false);
        settings.notice = other_threads.Notice();
        return OpenTarget(options, settings);
    };
    // Whatever was not foreseen (a path the system cannot convert, memory) ends the program
    // with one line and a failure, never with the runtime's abort.
    try {
        return RunProgram(options, platform);
    } catch (const std::exception& e) {
        std::cerr << "lumo-flash: " << e.what() << std::endl;
        return kExitFailed;
    }
}
