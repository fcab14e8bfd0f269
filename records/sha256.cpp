#include "records/sha256.h"

#include <gcrypt.h>

namespace lumo::records {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes) {
    // libgcrypt wants its version check before first use; for hashing nothing more.
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    std::array<std::uint8_t, 32> digest{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
    return digest;
}

}  // namespace lumo::records
