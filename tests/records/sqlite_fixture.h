// Runs SQL on a SQLite file behind a store's back, as another program or an older build would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace lumo::records::testing {

inline void Sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace lumo::records::testing
