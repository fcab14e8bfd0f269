// The board as one HTML file: the line now, in type readable from a few metres. It reloads
// itself every period, fetches nothing, and says plainly when it has not been rewritten for
// three periods (the board that writes it has stopped).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "records/report/board_figures.h"

namespace lumo::records {

struct BoardCover {
    std::string target;   // the store, as RecordStore::Where() names it: never a password
    std::string read_at;  // UTC, as records write times
    std::int64_t read_at_ms = 0;
    std::string window;     // as given, "8h"
    unsigned every_s = 30;  // 0: written once, neither reloaded nor watched for staleness
    std::string tool_version;
};

void WriteBoard(std::ostream& out, const BoardFigures& board, const BoardCover& cover);

}  // namespace lumo::records
