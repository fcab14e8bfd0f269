/*
 * Helpers for the console's virtual-terminal mode and window size, and a guard that records the
 * output code page and mode when made and puts them back in its destructor.
 */
#include "platform/win32/console_terminal.h"

namespace lumo::win32 {

bool EnableVirtualTerminal(HANDLE output) {
    DWORD mode = 0;
    if (!GetConsoleMode(output, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    // A console that does not know the flag fails the call and keeps its mode.
    return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::optional<ConsoleSize> ConsoleWindowSize(HANDLE output) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(output, &info)) return std::nullopt;
    // The window's edges are inclusive, so a window from column 0 to column 119 is 120 columns
    // wide.
    return ConsoleSize{info.srWindow.Right - info.srWindow.Left + 1,
                       info.srWindow.Bottom - info.srWindow.Top + 1};
}

ConsoleLeftAsFound::ConsoleLeftAsFound(HANDLE output)
    : output_(output), code_page_(GetConsoleOutputCP()) {
    if (DWORD mode = 0; GetConsoleMode(output, &mode)) mode_ = mode;
}

ConsoleLeftAsFound::~ConsoleLeftAsFound() {
    if (code_page_ != 0) SetConsoleOutputCP(code_page_);
    if (mode_) SetConsoleMode(output_, *mode_);
}

}  // namespace lumo::win32
