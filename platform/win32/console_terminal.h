// The console as lumo-flash's live view needs it: virtual-terminal sequences, which Windows 10
// and later take once a program asks, and the size of the window.
#pragma once

#include <windows.h>

#include <optional>

namespace lumo::win32 {

// Asks the console behind `output` to take virtual-terminal sequences. True when it does now;
// false for a handle that is no console (a pipe, a file) and for a console that refuses the
// mode (before Windows 10), where lumo-flash prints plain lines.
bool EnableVirtualTerminal(HANDLE output);

struct ConsoleSize {
    int columns = 0;
    int rows = 0;
};

// The console's window in columns and rows; none when `output` is no console. The window, not
// the screen buffer (thousands of rows): the cursor moves within the window, so the live view
// must fit it.
std::optional<ConsoleSize> ConsoleWindowSize(HANDLE output);

// The console belongs to the program that started this one (cmd.exe, a batch file): its output
// code page and output mode are put back as they were found when this object goes, so that
// what runs after lumo-flash reads and writes as before (a batch file in the system's code
// page, say).
class ConsoleLeftAsFound {
  public:
    explicit ConsoleLeftAsFound(HANDLE output);
    ~ConsoleLeftAsFound();
    ConsoleLeftAsFound(const ConsoleLeftAsFound&) = delete;
    ConsoleLeftAsFound& operator=(const ConsoleLeftAsFound&) = delete;

  private:
    HANDLE output_;
    UINT code_page_;                // 0: no console
    std::optional<DWORD> mode_;     // none: `output` is no console
};

}  // namespace lumo::win32
