// "The same unit": the one rule by which the tool tells whether two sightings of the device are
// one unit, and the claim keys that follow from it. The listing, --device, --all, the
// station, the device link's binding during an update and the claims all ask here.
//
// The rule, in order:
//   1. Two serials that differ are two units.
//   2. One serial, where it names a unit (no other unit present reports it on another port),
//      is one unit wherever it is plugged in.
//   3. Otherwise, where both ports are known, the port decides.
//   4. Otherwise only the same interface path is the same unit; an unknown unit is never
//      taken for another.
// A serial that twins share names neither of them; an update that saw its serial shared keeps
// it that way to its end (a twin left behind must not pass for its unit). Two questions build
// on the rule: a unit met before is still plugged in where it was when it is the same unit on
// the same port (StillPluggedIn, for the station's finished units); an update whose unit the
// rule cannot recognise takes only the one unit that arrived after its own left
// (ChooseBoundCandidate).
//
//   a                          b                          same   why
//   1-2, serial S              1-5, serial S              yes    2: moved to another port
//   1-2, serial S              1-2, serial T              no     1: another unit in its port
//   1-2, serial S              1-2, no serial             yes    3: serial not read this time
//   1-2, S (shared)            1-3, S (shared)            no     3: twins, told by their ports
//   1-2, S (shared)            1-2, serial S              yes    3: the same port
//   1-2, no serial             1-2, no serial             yes    3
//   1-2, no serial             1-3, no serial             no     3
//   no port, serial S          no port, serial S          yes    2: no ports (Wine)
//   nothing known, path P      nothing known, path P      yes    4: the same interface
//   nothing known, path P      nothing known, path Q      no     4
//
// Claims. A unit is claimed under every key that names it: its port, its serial while the
// serial names it, and its path where neither is known:
//
//   1-2, serial S              port-1-2, serial-S
//   1-2, S (shared)            port-1-2
//   1-2, no serial             port-1-2
//   no port, serial S          serial-S
//   nothing known, path P      path-P
//
// Why two programs that could write to one unit always meet: the port is the platform's
// knowledge, not the program's, so two programs that take one unit on one port both claim
// that port, whatever else each knows (serial read or not, twins present or not). A unit
// that moved to another port while a run held it is met by its serial, which is how that run
// follows it; a run that cannot follow it by its serial (a shared serial, none at all) cannot
// write to it there either. A run claims the keys of every sighting it writes to before its
// next report, so a run that finds its unit claimed elsewhere after a move stops. While its
// unit is unplugged, a run keeps only its serial's key where the serial names the unit (its
// port's key too where the port is all that does), and drops the keys of a place its unit left
// once it has it again elsewhere. Two units that are really different are never on one port at
// once and never both named by one serial, so their keys never meet; the one exception is a
// unit without a serial of its own, whose run holds its port while it is away, since that run
// would take any unit plugged in there for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ports/hid_access.h"

namespace lumo {

// A unit as one listing showed it.
struct Sighting {
    UnitIdentity unit;
    std::string path;  // the interface's path; empty where it does not matter
    // Another unit present (on another port) reports this serial: it names neither.
    bool serial_shared = false;
};

bool SameUnit(const Sighting& a, const Sighting& b);

// Identities alone, each serial naming its unit.
inline bool SameUnit(const UnitIdentity& a, const UnitIdentity& b) {
    return SameUnit(Sighting{a, {}, false}, Sighting{b, {}, false});
}

// Whether `other`, listed beside `ours`, is another unit that reports our serial: the same
// serial on another port. Without ports two listings of one serial cannot be told apart, so
// they are taken for one unit.
bool SharesSerial(const UnitIdentity& ours, const UnitIdentity& other);

// Sets serial_shared on each sighting of one listing.
void MarkSharedSerials(std::vector<Sighting>& listed);

// The keys `unit` is claimed under (see above). Each is made of letters, digits, '-' and '.',
// so that it can name a file; any other byte (and '_' itself) is written as '_' and two hex
// digits, so two units never share a key.
std::vector<std::string> UnitClaimKeys(const Sighting& unit);

// The keys that name `unit` wherever it comes back while it is unplugged: its serial's, while
// the serial names it; none where only its port did.
std::vector<std::string> UnitClaimKeysAway(const Sighting& unit);

}  // namespace lumo
