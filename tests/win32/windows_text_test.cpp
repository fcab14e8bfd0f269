// Text from Windows reaches the program as UTF-8 whatever the system's code page: on Chinese
// Windows (code page 936) the narrow calls would hand over GBK. Run with a zh_CN locale, which
// Wine takes its code page from.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/win32/windows_text.h"

namespace lumo {
namespace {

bool IsUtf8(const std::string& text) {
    return !text.empty() && !WideFromUtf8(text).empty();
}

TEST(WindowsText, TheSystemsWordsForAnErrorAreUtf8) {
    if (GetACP() != 936) GTEST_SKIP() << "not run in code page 936 (no zh_CN locale here)";
    for (const DWORD error : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE}) {
        const std::string words = SystemErrorText(error);
        EXPECT_TRUE(IsUtf8(words)) << error;
        EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << words;
    }
    EXPECT_EQ(SystemErrorText(0xDEAD0000u), "");  // a number the system has no words for
}

TEST(WindowsText, AnEnvironmentValueThatIsNotAsciiComesThroughWhole) {
    if (GetACP() != 936) GTEST_SKIP() << "not run in code page 936 (no zh_CN locale here)";
    // D:\记录\Grüße.jsonl: Chinese and German letters, some of them not in the code page.
    const std::string path = "D:\\\xe8\xae\xb0\xe5\xbd\x95\\Gr\xc3\xbc\xc3\x9f" "e.jsonl";
    ASSERT_EQ(_wputenv_s(L"LUMO_TEXT_TEST", WideFromUtf8(path).c_str()), 0);
    EXPECT_EQ(EnvironmentValue(L"LUMO_TEXT_TEST"), path);
    ASSERT_EQ(_wputenv_s(L"LUMO_TEXT_TEST", L""), 0);
    EXPECT_EQ(EnvironmentValue(L"LUMO_TEXT_TEST"), std::nullopt);
    EXPECT_EQ(EnvironmentValue(L"LUMO_TEXT_TEST_NEVER_SET"), std::nullopt);
}

}  // namespace
}  // namespace lumo
