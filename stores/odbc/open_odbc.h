// Opening a database target on Windows: a postgresql:// URL (or keyword/value string) through an
// ODBC driver, or "odbc:DSN=NAME" through a data source.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "stores/odbc/journal_delivery.h"
#include "stores/odbc/odbc_calls.h"
#include "stores/odbc/odbc_store.h"
#include "records/records_target.h"
#include "records/this_process.h"

namespace lumo::records {

struct OdbcOpenSettings {
    bool for_reading = false;  // the records command: a database out of reach is an error
    std::string driver = kPostgresOdbcDriver;
    RecordNotice notice = NoticeOnStderr();  // the delivery's lines, from its thread
    std::string data_folder = DefaultDataFolder();  // where the outbox journal is kept
    OdbcLimits limits{};
    JournalDeliveryPacing pacing{};
    // For a run: whether a stop was asked for meanwhile, which gives up the one wait on the
    // server at open (the records are then queued).
    std::function<bool()> stop_requested{};
    std::shared_ptr<OdbcCalls> odbc = SystemOdbc();
};

// A run's store queues every record in the outbox journal and delivers it from there; a
// reader's store is the database itself. A target that cannot be opened at all (malformed, the
// driver or data source missing, the login refused, not PostgreSQL) is an error: exit 3 before
// anything is written to a device. A server out of reach is a warning for a run.
OpenedRecords OpenOdbcRecords(const std::string& target, const OdbcOpenSettings& settings = {});

// records --sync: delivers what the outbox journal holds for `target`. 0 when nothing is left
// queued, 1 when the database cannot be reached, 3 when the target is not one.
int SyncOdbcOutbox(const std::string& target, std::ostream& out, std::ostream& err,
                   const OdbcOpenSettings& settings = {});

}  // namespace lumo::records
