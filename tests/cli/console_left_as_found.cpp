// Runs a program on this process's console and checks that the console's output code page and
// output mode are as they were once it has ended, for lumo-flash.exe's tests under Wine:
//
//   console_left_as_found.exe PROGRAM ARGS...
//
// The console is set first to what cmd.exe has on a Western PC (code page 437, no
// virtual-terminal sequences), which lumo-flash changes while it runs. Exit status 0 when both
// are as found, 1 when not, 77 when no console can be had.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    for (const wchar_t c : arg) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

HANDLE ConsoleOutput() {
    return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_left_as_found.exe PROGRAM ARGS...\n");
        return 2;
    }
    HANDLE console = ConsoleOutput();
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
        AllocConsole();
        console = ConsoleOutput();
        if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
            std::printf("console_left_as_found: no console to be had here\n");
            return 77;
        }
    }
    SetConsoleOutputCP(437);
    SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING));
    const UINT code_page_before = GetConsoleOutputCP();
    DWORD mode_before = 0;
    GetConsoleMode(console, &mode_before);

    std::wstring line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? L" " : L"") + Quoted(argv[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = console;  // a console, so that the program turns its live view on
    si.hStdError = console;
    SetHandleInformation(console, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
        std::printf("console_left_as_found: cannot start the program (error %lu)\n",
                    GetLastError());
        return 2;
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, 120000);
    CloseHandle(pi.hProcess);

    const UINT code_page_after = GetConsoleOutputCP();
    DWORD mode_after = 0;
    GetConsoleMode(console, &mode_after);
    std::printf("console_left_as_found: code page %u before, %u after; mode 0x%lx before, 0x%lx "
                "after\n",
                code_page_before, code_page_after, mode_before, mode_after);
    return code_page_before == code_page_after && mode_before == mode_after ? 0 : 1;
}
