// Records and folders for the records tests (sample_record.h: the records alone, for every
// platform).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/records/sample_record.h"

namespace lumo::records::testing {

// A folder of its own, removed with everything in it at the end of the test.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumo-records-XXXXXX");
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// libpq's variables as a test sets them, each PG* variable that it does not name unset, and
// all as they were at the end.
class PgEnvironment {
  public:
    explicit PgEnvironment(const std::map<std::string, std::string>& set = {}) {
        for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER",
                                 "PGOPTIONS", "PGSERVICE", "PGSERVICEFILE", "PGSYSCONFDIR"}) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        for (const auto& [name, value] : set) setenv(name.c_str(), value.c_str(), 1);
    }
    ~PgEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    PgEnvironment(const PgEnvironment&) = delete;
    PgEnvironment& operator=(const PgEnvironment&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace lumo::records::testing
