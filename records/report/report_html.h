// A line's report as one HTML file: headline figures, charts (Chart.js, inlined) and, beside
// every chart, its numbers in a table. It needs no network, prints one section to a page, and
// is the same byte for byte for the same figures and cover but for its "Made at" line.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "records/report/line_figures.h"

namespace lumo::records {

// What the report covers, beyond the figures.
struct ReportCover {
    std::string target;  // the store, as RecordStore::Where() names it: never a password
    std::vector<std::pair<std::string, std::string>> filters;  // option and value, as given
    std::string made_at;                                       // UTC, as records write times
    std::string tool_version;
};

void WriteReport(std::ostream& out, const LineFigures& figures, const ReportCover& cover);

}  // namespace lumo::records
