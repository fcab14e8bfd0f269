// A report's figures from a SQL store: grouped queries that sum in the database, the same for
// SQLite and PostgreSQL but for how each writes a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/report/line_figures.h"
#include "records/record_row.h"

namespace lumo::records {

// Runs one query with its parameters (bound as text) and gives every row as texts.
using RunQuery =
    std::function<std::vector<Row>(const std::string& sql, const std::vector<std::string>& params)>;

LineFigures FiguresFromSql(const SqlDialect& dialect, const RecordFilter& filter,
                           const RunQuery& run);

}  // namespace lumo::records
