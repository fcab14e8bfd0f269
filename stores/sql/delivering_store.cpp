#include "stores/sql/delivering_store.h"

#include "records/pg_target.h"

namespace lumo::records {

namespace {

constexpr std::size_t kBatch = 200;

std::string KeyOf(const std::string& url) {
    std::string error;
    auto key = OutboxKey(url, error);
    if (!key) {
        throw StoreError("records database " + ShownTarget(url) +
                         ": cannot tell which database it is: " + error);
    }
    return std::move(*key);
}

// Whether rows queued under `name`, an earlier build's key of `url`, belong to the database
// whose key is `key`: `name` says its host, and read now it is that database; or it is what
// the user gave as the target.
bool TellsTheDatabase(const std::string& url, const std::string& name, const std::string& key) {
    if (name == url) return true;
    std::string error;
    const auto db = ParsePgTarget(name, error);
    if (!db || db->hosts.empty() || db->hosts.front().empty()) return false;
    const auto named = OutboxKey(name, error);
    return named && *named == key;
}

}  // namespace

DeliveringStore::DeliveringStore(std::string url, std::unique_ptr<PgStore> database,
                                 std::unique_ptr<Outbox> outbox, RecordNotice notice,
                                 DeliveryPacing pacing, ClosingFlag closing)
    : QueuedDelivery(ShownTarget(url), std::move(notice),
                     {pacing.first_retry, pacing.longest_retry, pacing.closing_wait},
                     std::move(closing)),
      url_(std::move(url)),
      key_(KeyOf(url_)),
      limits_(std::move(pacing.limits)),
      database_(std::move(database)),
      outbox_(std::move(outbox)) {
    const std::string shown = Where();
    if (shown != key_ && TellsTheDatabase(url_, shown, key_)) outbox_->Move(shown, key_);
    // Every wait of the delivery ends when the store closes, whatever its own deadline.
    limits_.abandon = [this, own = limits_.abandon] { return Abandoned() || (own && own()); };
}

DeliveringStore::~DeliveringStore() { StopDelivering(); }

std::size_t DeliveringStore::LeftUnderShownName() {
    return Where() == key_ ? 0 : outbox_->Queued(Where());
}

void DeliveringStore::Put(const Record& record) {
    outbox_->Push(key_, record);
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
        const auto batch = outbox_->Oldest(key_, kBatch);
        if (batch.empty()) break;
        for (const auto& entry : batch) {
            // The store closing: the rest stays queued for the next run or --sync.
            if (Abandoned()) return delivered;
            database_->Put(entry.record);
            outbox_->Remove(entry.seq);
            ++delivered;
        }
    }
    return delivered;
}

}  // namespace lumo::records
