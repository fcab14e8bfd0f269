// Text from outside the program (a unit's serial above all, which the device reports) as it may
// reach a terminal. A control byte there would move the cursor, erase the screen or retitle the
// window, so each is shown escaped, as "\x1b"; so are the C1 controls (U+0080 to U+009F) and every
// byte that is not part of valid UTF-8, which a terminal could take for one. Everything else is
// kept as it is. JSON output escapes by its own rules and does not come here.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace lumo::runs {

std::string EscapeControls(std::string_view text);

// A stream of text lines that quote what devices reported (the records' table), passed on
// with each line's control bytes escaped; its line breaks are the only ones it means. A line
// goes on whole when it ends, so a character is never cut in two.
class EscapedLines : public std::streambuf {
  public:
    explicit EscapedLines(std::ostream& target) : target_(target) {}
    ~EscapedLines() override {
        if (!line_.empty()) target_ << EscapeControls(line_) << std::flush;
    }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (c == '\n') {
            target_ << EscapeControls(line_) << '\n';
            line_.clear();
        } else {
            line_ += traits_type::to_char_type(c);
        }
        return c;
    }
    int sync() override {
        target_.flush();
        return 0;
    }

  private:
    std::ostream& target_;
    std::string line_;
};

}  // namespace lumo::runs
