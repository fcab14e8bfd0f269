// Records and folders for the records tests (sample_record.h: the records alone, for every
// platform).
#pragma once

#include <unistd.h>

#include <filesystem>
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

}  // namespace lumo::records::testing
