// Making and checking a SQLite file's schema from its migrations (records/schema.h): the
// records database and the outbox alike.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace lumo::records {

// The version in the file's lumo_schema table, 0 when it has none. Throws StoreError naming
// `where`.
long long SqliteSchemaVersion(sqlite3* db, const std::string& where);

// Brings the file to the last version of `migrations` in one write transaction. A file that
// is current is only read; one from a newer lumo-flash, or one that needs a step while it may
// only be read, is refused (StoreError).
void MakeSqliteSchema(sqlite3* db, const std::vector<std::string>& migrations,
                      const std::string& where, bool read_only);

}  // namespace lumo::records
