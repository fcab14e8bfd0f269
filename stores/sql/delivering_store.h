// A PostgreSQL target as the update runs use it: each record goes first into the local outbox,
// one short write to disk, and the delivery (records/queued_delivery.h) takes it from there to
// the database: at once while the server answers, else with backoff until it is back. Every
// wait of the delivery is bounded (see PgLimits), and a record is never held in memory only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "records/queued_delivery.h"
#include "records/record_sink.h"
#include "stores/sql/outbox.h"
#include "stores/sql/pg_store.h"

namespace lumo::records {

struct DeliveryPacing {
    std::chrono::milliseconds first_retry{1000};  // doubled after each failed try
    std::chrono::milliseconds longest_retry{30000};
    PgLimits limits{};  // each connect and statement of the delivery
    // When the store closes, how long it waits for what is queued to be delivered.
    std::chrono::milliseconds closing_wait{5000};
};

class DeliveringStore : public QueuedDelivery {
  public:
    // `database` may be null (out of reach at start): it is connected on the next try. The
    // records are queued under the target's OutboxKey; throws StoreError when the target has
    // none (its database cannot be told). What an earlier lumo-flash queued under the target's
    // shown name is taken into this queue when that name tells this database for certain (see
    // LeftUnderShownName).
    DeliveringStore(std::string url, std::unique_ptr<PgStore> database,
                    std::unique_ptr<Outbox> outbox, RecordNotice notice,
                    DeliveryPacing pacing = {}, ClosingFlag closing = {});
    ~DeliveringStore() override;

    // Queues the record in the outbox and wakes the delivery. Throws StoreError when the
    // outbox cannot be written.
    void Put(const Record& record) override;
    std::vector<Record> Find(const RecordFilter& filter) override;
    std::size_t Queued() override { return outbox_->Queued(key_); }
    const std::string& QueueKey() const { return key_; }
    // Records an earlier lumo-flash queued under this target's shown name (it keyed queues by
    // host, port, database and user alone) that stay there: the name leaves the host to the
    // environment, or read now it reaches another database than the target does (a service,
    // hostaddr or options). records --sync with that name as the target delivers them.
    std::size_t LeftUnderShownName();

  private:
    std::optional<std::size_t> DeliverQueued(bool settle) override;
    void DropConnection() override { database_.reset(); }
    std::string QueuePath() const override { return outbox_->path(); }

    std::string url_;
    std::string key_;
    PgLimits limits_;
    std::unique_ptr<PgStore> database_;  // the delivery's own
    std::unique_ptr<Outbox> outbox_;     // shared by both threads (SQLite serialises them)
};

}  // namespace lumo::records
