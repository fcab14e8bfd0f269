// A report's figures from a SQL store: the matching rows read once, unit by unit, and summed
// as they pass (LineTally), so that neither the store nor lumo-flash holds more than one
// unit's attempts beside the sums. The same for SQLite and PostgreSQL but for how each writes
// a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/report/line_figures.h"
#include "records/record_row.h"

namespace lumo::records {

// Runs one query with its parameters (bound as text) and hands over its rows one at a time,
// as texts.
using EachRow = std::function<void(const Row& row)>;
using RunQuery = std::function<void(const std::string& sql,
                                    const std::vector<std::string>& params, const EachRow& each)>;

LineFigures FiguresFromSql(const SqlDialect& dialect, const RecordFilter& filter,
                           const RunQuery& run);

}  // namespace lumo::records
