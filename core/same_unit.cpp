/*
 * Applies the same-unit rule to two sightings, flags serials that units on different ports of one
 * listing both report, and turns each sighting into its claim keys, which Key escapes into
 * file-name-safe strings. MarkSharedSerials must run over a listing first, since SameUnit and both
 * key functions read serial_shared.
 */
#include "core/same_unit.h"

namespace lumo {

namespace {

// Escapes each byte other than letters, digits, '-' and '.' as '_' plus two lowercase hex digits.
// For example, kind "port-" with name "a b" gives "port-a_20b". '_' is escaped too, so two
// distinct names never share a key.
std::string Key(std::string_view kind, std::string_view name) {
    std::string key(kind);
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (plain) {
            key += c;
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            key += '_';
            key += kHex[byte >> 4];
            key += kHex[byte & 0xF];
        }
    }
    return key;
}

}  // namespace

bool SameUnit(const Sighting& a, const Sighting& b) {
    const std::string& sa = a.unit.serial;
    const std::string& sb = b.unit.serial;
    if (!sa.empty() && !sb.empty()) {
        if (sa != sb) return false;
        if (!a.serial_shared && !b.serial_shared) return true;
    }
    if (!a.unit.port.empty() && !b.unit.port.empty()) return a.unit.port == b.unit.port;
    return !a.path.empty() && a.path == b.path;
}

bool SharesSerial(const UnitIdentity& ours, const UnitIdentity& other) {
    return !ours.serial.empty() && other.serial == ours.serial && !ours.port.empty() &&
           !other.port.empty() && other.port != ours.port;
}

// Each flag is reset before the scan, so a flag left over from an earlier listing does not
// survive.
void MarkSharedSerials(std::vector<Sighting>& listed) {
    for (Sighting& s : listed) {
        s.serial_shared = false;
        for (const Sighting& o : listed) {
            if (SharesSerial(s.unit, o.unit)) s.serial_shared = true;
        }
    }
}

std::vector<std::string> UnitClaimKeys(const Sighting& unit) {
    std::vector<std::string> keys;
    if (!unit.unit.port.empty()) keys.push_back(Key("port-", unit.unit.port));
    if (!unit.unit.serial.empty() && !unit.serial_shared)
        keys.push_back(Key("serial-", unit.unit.serial));
    if (keys.empty()) keys.push_back(Key("path-", unit.path));
    return keys;
}

std::vector<std::string> UnitClaimKeysAway(const Sighting& unit) {
    if (unit.unit.serial.empty() || unit.serial_shared) return {};
    return {Key("serial-", unit.unit.serial)};
}

}  // namespace lumo
