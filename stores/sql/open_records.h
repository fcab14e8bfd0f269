// Opening where lumo-flash keeps records on Linux: --records TARGET (or LUMO_RECORDS) or the
// default SQLite file, $XDG_DATA_HOME/lumo-tool/records.db (~/.local/share/lumo-tool/).
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "stores/sql/delivering_store.h"
#include "records/records_target.h"
#include "records/this_process.h"

namespace lumo::records {

enum class OpenFor {
    kRun,   // an update run's sink: a database out of reach queues records in the outbox
    kRead,  // the records command: a database out of reach is an error
};

struct OpenSettings {
    OpenFor purpose = OpenFor::kRun;
    RecordNotice notice = NoticeOnStderr();  // the outbox's lines, from the writer thread
    std::string data_folder = DefaultDataFolder();  // the default store's and the outbox's
    DeliveryPacing pacing{};
    // For a run: whether a stop was asked for meanwhile, which gives up the one wait on a
    // server at open (the records are then queued, and the run ends at once on the stop).
    std::function<bool()> stop_requested{};
};

// None given: the default store, its folder made when missing; it failing is a warning.
// "none": records off. A .jsonl path: a journal. postgresql:// or postgres://: that database,
// through the outbox (outbox.db in the data folder) for a run. Any other path: a SQLite file.
// A target given that cannot be opened is an error. Rows of this host's writers that are gone
// are settled as interrupted.
OpenedRecords OpenRecords(const std::optional<std::string>& target,
                          const OpenSettings& settings = {});

// records --sync: delivers what the outbox holds for `url`. Returns what the records command
// gives as its exit status: 0 when nothing is left queued, 1 when the database cannot be
// reached, 3 when the URL is not one.
enum SyncStatus { kSynced = 0, kSyncUndelivered = 1, kSyncMalformed = 3 };
int SyncOutbox(const std::string& url, std::ostream& out, std::ostream& err,
               const std::string& data_folder = DefaultDataFolder());

}  // namespace lumo::records
