// The options of `lumo-flash records`, as the command line gives them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumo::records {}

namespace lumo::cli::records {

// The records layer's types, by their own names.
using namespace lumo::records;

struct RecordsCommandOptions {
    // Filters; since is already a UTC time as records write it, or a while back ("8h").
    std::optional<std::string> serial, unit, station, outcome, since;
    std::size_t limit = 20;  // 0: every match
    bool json = false;       // one object per line
    bool csv = false;
    bool summary = false;    // per day, station and image
    bool not_updated = false;  // of each unit, its last attempt where that did not update it
    std::optional<std::string> import_file;  // a journal to load into the target
    bool sync = false;                       // deliver the outbox of the target
    std::optional<std::string> report_file;  // an HTML report of every match, to this file
    bool init = false;  // make or migrate the target's schema, as its owner
    std::optional<std::string> board_file;  // the line now, kept up to date in this file
    unsigned every_s = 30;                  // how often the board is rewritten; 0: once
};

}  // namespace lumo::cli::records
