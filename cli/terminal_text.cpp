/*
 * Escapes text for a terminal in one pass. ASCII control bytes and DEL become "\xNN". A valid
 * UTF-8 sequence is copied whole, unless it encodes a C1 control, in which case each of its bytes
 * is escaped. A byte that starts no valid sequence is escaped alone, and the scan resumes at the
 * next byte.
 */
#include "cli/terminal_text.h"

#include <cstdio>

namespace lumo::cli {

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (overlong forms, surrogates and
// code points past U+10FFFF are not), or 0.
std::size_t Utf8Length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Only the second byte's range varies with the lead: E0 and F0 raise its floor to shut out
    // overlong forms, ED lowers its ceiling to shut out surrogates, and F4 lowers it to stop past
    // U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size test runs before any continuation byte is read, so a sequence cut off at the text's
    // end yields 0; for example, E2 82 alone gives 0.
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

void AppendEscaped(std::string& out, unsigned char c) {
    char buf[8];
    // "\x" plus two hex digits plus the terminator is five bytes, which always fits the buffer.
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
        const std::size_t length = Utf8Length(text.substr(i));
        // U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || c1) {
            // An invalid byte is escaped alone so the next byte gets its own chance to start a
            // sequence; a C1 control has both bytes escaped, for example C2 9B becomes "\xc2\x9b".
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

}  // namespace lumo::cli
