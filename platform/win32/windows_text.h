// Text at the edge with Windows: the program's texts are UTF-8, Windows's are UTF-16. The
// narrow (ANSI) calls would hand over text in the system's code page (GBK on Chinese Windows),
// which is not UTF-8, so only the wide calls are used, and converted here.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace lumo {

// The conversions. Invalid input converts to an empty string.
std::string Utf8FromWide(std::wstring_view text);
std::wstring WideFromUtf8(std::string_view text);

// The system's words for an error number, in the user's language, without the closing full
// stop and line break; empty when the system has none.
std::string SystemErrorText(DWORD error);

// An environment variable's value; none when it is unset or empty.
std::optional<std::string> EnvironmentValue(const wchar_t* name);

}  // namespace lumo
