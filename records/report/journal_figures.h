// A journal's figures for a report, from one read through the file.
#pragma once

#include <string>

#include "records/journal_store.h"
#include "records/record_store.h"
#include "records/report/line_figures.h"

namespace lumo::records {

// Folds each record's lines as ReadJournal does (its furthest state counts, once) without
// keeping the records: only those whose last line so far is not an end are held, and of
// every ended one a 16-byte key. Lines that are not records are left out and listed in
// `broken`, as ReadJournal lists them. Throws StoreError when the file cannot be read.
LineFigures JournalFigures(const std::string& path, const RecordFilter& filter,
                           std::vector<BrokenLine>& broken);

}  // namespace lumo::records
