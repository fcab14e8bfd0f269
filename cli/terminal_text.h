// Text from outside the program (a unit's serial above all, which the device reports) as it may
// reach a terminal. A control byte there would move the cursor, erase the screen or retitle the
// window, so each is shown escaped, as "\x1b"; so are the C1 controls (U+0080 to U+009F) and every
// byte that is not part of valid UTF-8, which a terminal could take for one. Everything else is
// kept as it is. JSON output escapes by its own rules and does not come here.
#pragma once

#include <string>
#include <string_view>

namespace lumo::cli {

std::string EscapeControls(std::string_view text);

}  // namespace lumo::cli
