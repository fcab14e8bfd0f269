// SHA-256 of a byte sequence (libgcrypt underneath): the report's script hashes and the command
// line's image digests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace lumo::records {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);

}  // namespace lumo::records
