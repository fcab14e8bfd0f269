// One writer per unit: an update claims its unit from its start report to its end, so that a
// second window, a script or another tab cannot interleave its reports with ours. The claim
// lives outside the process (a lock file, a named mutex, a lock of the browser's), so every
// one of our programs honours it. The core decides when; the platform decides how.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumo {

class UnitClaims {
  public:
    virtual ~UnitClaims() = default;

    // Claims the unit under `key` (see UnitClaimKeys in core/same_unit.h) besides the keys held
    // already: a unit is claimed under every key that names it, so that a program that knows
    // it by any one of them meets the claim. True when the key is held now (also when it was
    // held already); false when another update holds it or the claim cannot be made.
    virtual bool TryClaim(std::string_view key) = 0;

    // Gives up every key held; nothing when none is.
    virtual void Release() = 0;

    // Gives up the keys held that are not among `keys`; those among them stay held. Where a
    // platform does not, its claims keep out more than they must, never less.
    virtual void ReleaseOthers(const std::vector<std::string>& keys) { (void)keys; }

    // Why the last TryClaim could not make the claim at all (a folder or an object the platform
    // cannot use), in a few words that name what it tried; empty after a claim and after a
    // refusal because another update holds the unit. Either way nothing may be written: only
    // the words the user is given differ, since "busy" would send them waiting for an update
    // that does not exist.
    virtual std::string ClaimFailure() const { return {}; }
};

}  // namespace lumo
