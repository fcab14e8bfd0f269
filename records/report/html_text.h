// Text made safe for the pages lumo-flash writes (the report, the board): every text from a
// record is data, shown as itself.
#pragma once

#include <string>
#include <string_view>

namespace lumo::records {

// `text` as HTML text or an attribute's value: & < > " ' escaped.
std::string Html(std::string_view text);

// A script's source for Content-Security-Policy: "'sha256-" and the base64 of its SHA-256.
std::string ScriptHash(std::string_view text);

}  // namespace lumo::records
