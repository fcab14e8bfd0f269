/*
 * Makes random version-4 UUID texts from one process-wide 64-bit Mersenne Twister, and checks
 * whether a text has the UUID shape. The engine is drawn from under a mutex and is seeded again
 * after a fork. Setting the version and variant bits and building the hex text happen outside the
 * lock, on local bytes.
 */
#include "records/uuid.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace lumo::records {

std::string NewUuid() {
    // Seeded once from the system's entropy; a mutex because sinks may make IDs on any thread.
    static std::mutex mutex;
    // Builds a fresh engine from six random_device draws. It runs at first use and again whenever
    // the calling process is found to be a forked child.
    static const auto seeded = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    };
    static std::mt19937_64 engine = seeded();
    std::array<std::uint8_t, 16> bytes;
    {
        const std::lock_guard lock(mutex);
#ifndef _WIN32
        // A forked child would otherwise make its parent's next IDs: seeded again in it.
        static pid_t seeded_in = getpid();
        // seeded_in is set on the first call, inside the lock. A later call with a different
        // process ID can only be running in a child made after that call.
        if (getpid() != seeded_in) {
            seeded_in = getpid();
            engine = seeded();
        }
#endif
        // Two 64-bit draws supply the 16 bytes, taken least significant byte first from each draw.
        const std::uint64_t high = engine(), low = engine();
        for (int i = 0; i < 8; ++i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (8 * i));
            bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (8 * i));
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping of hex
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

// Checks only the shape: 36 characters, dashes at 8, 13, 18 and 23, and hex digits of either case
// elsewhere. It accepts any version and variant.
bool IsUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace lumo::records
