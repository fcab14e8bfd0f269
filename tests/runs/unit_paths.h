// Interface paths of units on the fake bus (two of product 7b16, one of c3d1, and a keyboard
// that is no unit), and the IDs of a listing, for the tests of listing and naming units.
#pragma once

#include <string>
#include <vector>

#include "runs/units.h"

namespace lumo::testing::unit_paths {

inline const std::string kA = "hid#vid_5a7e&pid_7b16&mi_00#0003:5a7e:7b16.0001#/dev/hidraw0";
inline const std::string kB = "hid#vid_5a7e&pid_7b16&mi_00#0003:5a7e:7b16.0002#/dev/hidraw1";
inline const std::string kC = "hid#vid_5a7e&pid_c3d1&mi_00#0003:5a7e:c3d1.0003#/dev/hidraw2";
inline const std::string kKeyboard =
    "hid#vid_046d&pid_c31c&mi_00#0003:046d:c31c.0004#/dev/hidraw3";

inline std::vector<std::string> Ids(const std::vector<runs::UnitEntry>& units) {
    std::vector<std::string> ids;
    for (const runs::UnitEntry& u : units) ids.push_back(u.id);
    return ids;
}

}  // namespace lumo::testing::unit_paths
