/*
 * Makes text printable on a terminal. Control bytes and DEL, C1 controls written as UTF-8, and
 * bytes that begin no valid UTF-8 sequence become \xNN escapes. All other text is copied as it is.
 */
#include "runs/terminal_text.h"

#include <cstdio>

#include "records/json_line.h"

namespace lumo::runs {

namespace {

void AppendEscaped(std::string& out, unsigned char c) {
    char buf[8];
    // Each byte becomes four characters: 0x1B gives \x1b.
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                AppendEscaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(text.substr(i));
        // U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        // A length of 0 escapes only the first byte, and scanning goes on from the next one.
        if (length == 0 || c1) {
            const std::size_t bytes = length == 0 ? 1 : length;
            for (std::size_t k = 0; k < bytes; ++k) {
                AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
            }
            i += bytes;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace lumo::runs
