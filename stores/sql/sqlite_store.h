// Records in a SQLite file: the default store of a PC, or any path given with --records. WAL
// mode, so that readers never hold up the writer, and a busy timeout, so that several
// lumo-flash processes can share one file.
#pragma once

#include <string>
#include <vector>

#include "records/record_store.h"
#include "records/report/line_figures.h"

struct sqlite3;

namespace lumo::records {

enum class SqliteAccess {
    kReadWrite,
    kReadOnly,  // a file the user may only read: Put fails, nothing is made or migrated
};

class SqliteStore : public RecordStore {
  public:
    // Opens the file (creating it for its owner only, not its folder, unless read-only) and,
    // unless it is there and current, creates or migrates its schema. Throws StoreError: a
    // missing folder, no permission, a file that is not a database, or a schema newer than
    // this build's.
    explicit SqliteStore(std::string path, SqliteAccess access = SqliteAccess::kReadWrite);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    std::string Where() const override { return path_; }
    void Put(const Record& record) override;
    std::vector<Record> Find(const RecordFilter& filter) override;
    // From grouped queries (stores/sql/report_queries.cpp).
    LineFigures Figures(const RecordFilter& filter) override;

  private:
    LineFigures SumFigures(const RecordFilter& filter);
    void Prepare(bool read_only);
    void Exec(const std::string& sql);
    [[noreturn]] void Fail(const std::string& doing);

    std::string path_;
    sqlite3* db_ = nullptr;
};

}  // namespace lumo::records
