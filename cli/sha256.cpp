/*
 * Hashes the bytes with the records layer's SHA-256 and spells the digest as lowercase hex, two
 * characters per byte, high nibble first.
 */
#include "cli/sha256.h"

#include "records/sha256.h"

namespace lumo::cli {

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const std::uint8_t b : records::Sha256(bytes)) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace lumo::cli
