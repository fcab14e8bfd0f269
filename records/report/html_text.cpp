/*
 * Makes record text show as itself in HTML, and gives the Content-Security-Policy source for an
 * inline script. Html swaps each special character for an entity. ScriptHash base64-encodes the
 * SHA-256 of the script's exact bytes inside the 'sha256-' quotes.
 */
#include "records/report/html_text.h"

#include <cstdint>

#include "records/sha256.h"

namespace lumo::records {

std::string Html(std::string_view text) {
    std::string out;
    // Each character is looked at once, so an entity already in the text, such as &amp;, is
    // escaped again and shows as typed.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string ScriptHash(std::string_view text) {
    const auto digest = Sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    static constexpr char kBase64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "'sha256-";
    // Each group of three digest bytes becomes four base64 characters; a 32-byte digest ends in a
    // group of two, whose fourth character is '=', giving 44 characters.
    for (std::size_t i = 0; i < digest.size(); i += 3) {
        const unsigned n = unsigned(digest[i]) << 16 |
                           (i + 1 < digest.size() ? unsigned(digest[i + 1]) << 8 : 0u) |
                           (i + 2 < digest.size() ? unsigned(digest[i + 2]) : 0u);
        out += kBase64[n >> 18 & 63];
        out += kBase64[n >> 12 & 63];
        out += i + 1 < digest.size() ? kBase64[n >> 6 & 63] : '=';
        out += i + 2 < digest.size() ? kBase64[n & 63] : '=';
    }
    return out + "'";
}

}  // namespace lumo::records
