#include "stores/sql/delivering_store.h"

#include "records/pg_target.h"

namespace lumo::records {

namespace {

constexpr std::size_t kBatch = 200;

}  // namespace

DeliveringStore::DeliveringStore(std::string url, std::unique_ptr<PgStore> database,
                                 std::unique_ptr<Outbox> outbox, RecordNotice notice,
                                 DeliveryPacing pacing)
    : QueuedDelivery(ShownTarget(url), std::move(notice),
                     {pacing.first_retry, pacing.longest_retry, pacing.closing_wait}),
      url_(std::move(url)),
      limits_(std::move(pacing.limits)),
      database_(std::move(database)),
      outbox_(std::move(outbox)) {
    // Every wait of the delivery ends when the store closes, whatever its own deadline.
    limits_.abandon = [this, own = limits_.abandon] { return Abandoned() || (own && own()); };
}

DeliveringStore::~DeliveringStore() { StopDelivering(); }

void DeliveringStore::Put(const Record& record) {
    outbox_->Push(Where(), record);
    Enqueued();
}

std::vector<Record> DeliveringStore::Find(const RecordFilter& filter) {
    // A connection of its own: the delivery's belongs to the delivery thread.
    return PgStore(url_, limits_).Find(filter);
}

std::optional<std::size_t> DeliveringStore::DeliverQueued(bool settle) {
    std::size_t delivered = 0;
    if (!database_) database_ = std::make_unique<PgStore>(url_, limits_);
    // Back, or first met: rows of runs that died while it was away are settled now.
    if (settle) SettleInterrupted(*database_);
    for (;;) {
        const auto batch = outbox_->Oldest(Where(), kBatch);
        if (batch.empty()) break;
        for (const auto& entry : batch) {
            database_->Put(entry.record);
            outbox_->Remove(entry.seq);
            ++delivered;
        }
    }
    return delivered;
}

}  // namespace lumo::records
