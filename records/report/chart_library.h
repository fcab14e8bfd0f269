// The charting library the reports inline: Chart.js, as Debian's libjs-chart.js ships it
// (minified, with its licence banner), built into the program so a report needs no network.
#pragma once

#include <string_view>
#include <vector>

namespace lumo::records {

// The library's text in parts, to be written one after another.
const std::vector<std::string_view>& ChartLibraryParts();

// Its version, as its banner gives it.
std::string_view ChartLibraryVersion();

}  // namespace lumo::records
