// What every SQL store shares (SQLite and libpq on Linux, ODBC on Windows): the records table's
// columns, a record as a row of texts (every library binds and reads text), and the SQL of the
// write and of a search.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/record.h"
#include "records/record_store.h"
#include "records/schema.h"

namespace lumo::records {

using Row = std::vector<std::optional<std::string>>;

// In the order of RecordColumns().
Row RecordRow(const Record& record);
// Throws StoreError naming `where` when a row cannot be a record.
Record RecordFromRow(const Row& row, const std::string& where);

struct SqlDialect {
    bool postgres = false;
    // ODBC's "?" markers. Its PostgreSQL driver sends a text parameter as varchar, which the
    // server will not compare with a time or store in a uuid column: each is cast to its
    // column's type.
    bool markers = false;
    // Built piece by piece: GCC 12 misreads "literal" + std::string at -O3 (-Wrestrict).
    std::string Param(std::size_t n, const std::string& type = "") const {  // 1-based
        std::string param;
        if (markers) {
            if (!postgres || type.empty()) return "?";
            param.append("CAST(? AS ").append(type).append(")");
            return param;
        }
        param.append(postgres ? "$" : "?").append(std::to_string(n));
        return param;
    }
};

// The names of RecordSchema()'s columns.
const std::vector<std::string>& RecordColumns();

// Inserts the row, or moves an existing row of that ID on when the new state is further
// along (running < interrupted < an end); never back.
std::string UpsertSql(const SqlDialect& dialect);

// The matching rows, newest first, with the parameters to bind.
std::string FindSql(const SqlDialect& dialect, const RecordFilter& filter,
                    std::vector<std::string>& params);

}  // namespace lumo::records
