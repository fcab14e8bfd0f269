#include "stores/odbc/journal_delivery.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "records/pg_target.h"
#include "records/record_json.h"
#include "records/report/line_figures.h"
#include "records/this_process.h"
#include "records/utc_time.h"

namespace lumo::records {

namespace {

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The records written past `offset`, each ID once in its furthest state, and where the last
// whole line ends: a line another process is writing right now is left for the next read.
struct Queue {
    std::vector<Record> records;
    std::uint64_t end = 0;
};

Queue ReadPast(const std::string& path, std::uint64_t offset) {
    Queue queue;
    queue.end = offset;
    std::ifstream in(PathOf(path), std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (!std::filesystem::exists(PathOf(path), ec)) return queue;  // nothing written yet
        throw StoreError("cannot read the records journal " + path);
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    std::map<std::string, std::size_t> index;
    std::size_t start = 0;
    for (std::size_t newline; (newline = text.find('\n', start)) != std::string::npos;
         start = newline + 1) {
        std::string error;
        // A line that is not a record was said when the journal was read as a store; it is
        // passed over here.
        auto record = RecordFromJson(std::string_view(text).substr(start, newline - start), error);
        queue.end = offset + newline + 1;
        if (!record) continue;
        const auto [at, fresh] = index.try_emplace(record->id, queue.records.size());
        if (fresh) {
            queue.records.push_back(std::move(*record));
        } else if (OutcomeRank(record->outcome) >= OutcomeRank(queue.records[at->second].outcome)) {
            queue.records[at->second] = std::move(*record);
        }
    }
    return queue;
}

std::uint64_t ReadOffset(const std::string& file) {
    std::ifstream in(PathOf(file));
    std::uint64_t offset = 0;
    return in >> offset ? offset : 0;
}

void WriteOffset(const std::string& file, std::uint64_t offset) {
    // Written aside and moved over the old one: a power cut leaves one or the other, and
    // either only delivers again what the database already has.
    const std::string aside = file + ".new";
    {
        std::ofstream out(PathOf(aside), std::ios::trunc);
        out << offset << '\n';
        if (!(out.flush())) throw StoreError("cannot write " + aside);
    }
    std::error_code ec;
    std::filesystem::rename(PathOf(aside), PathOf(file), ec);
    if (ec) throw StoreError("cannot write " + file + ": " + ec.message());
}

}  // namespace

std::string OutboxJournalPath(const std::string& data_folder, const std::string& target) {
    // FNV-1a of the database's name: the same for every spelling of it, and no secret in it.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : target) hash = (hash ^ c) * 1099511628211ull;
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
#ifdef _WIN32
    const char* separator = "\\";
#else
    const char* separator = "/";
#endif
    return data_folder + separator + "outbox-" + key + ".jsonl";
}

std::size_t SettleQueuedInterrupted(JournalStore& journal) {
    const std::string path = journal.Where();
    const std::string host = HostName();
    const std::string now = NowUtc();
    std::size_t settled = 0;
    for (const Record& r : ReadPast(path, ReadOffset(path + ".delivered")).records) {
        if (r.outcome != "running" || r.host != host || StillRunning({r.pid, r.process_start}))
            continue;
        journal.Put(Interrupted(r, now));
        ++settled;
    }
    return settled;
}

JournalDeliveringStore::JournalDeliveringStore(std::string target,
                                               std::unique_ptr<JournalStore> journal,
                                               DatabaseOpener open,
                                               std::unique_ptr<RecordStore> database,
                                               RecordNotice notice, JournalDeliveryPacing pacing)
    : QueuedDelivery(std::move(target), std::move(notice), pacing),
      path_(journal->Where()),
      journal_(std::move(journal)),
      open_(std::move(open)),
      database_(std::move(database)) {}

JournalDeliveringStore::~JournalDeliveringStore() { StopDelivering(); }

void JournalDeliveringStore::Put(const Record& record) {
    journal_->Put(record);
    Enqueued();
}

std::vector<Record> JournalDeliveringStore::Find(const RecordFilter& filter) {
    // A connection of its own: the delivery's belongs to the delivery thread.
    std::vector<Record> found = open_([] { return false; })->Find(filter);
    // What is queued here and not yet there (or there in an earlier state) is shown too.
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < found.size(); ++i) index[found[i].id] = i;
    RecordFilter all = filter;
    all.limit = 0;
    for (Record& r : ReadPast(path_, ReadOffset(path_ + ".delivered")).records) {
        if (!Matches(all, r)) continue;
        const auto at = index.find(r.id);
        if (at == index.end()) {
            found.push_back(std::move(r));
        } else if (OutcomeRank(r.outcome) > OutcomeRank(found[at->second].outcome)) {
            found[at->second] = std::move(r);
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Record& a, const Record& b) {
        return a.started_at > b.started_at;
    });
    if (filter.limit && found.size() > filter.limit) found.resize(filter.limit);
    return found;
}

LineFigures JournalDeliveringStore::Figures(const RecordFilter& filter) {
    if (Queued() == 0) return open_([] { return false; })->Figures(filter);
    return RecordStore::Figures(filter);
}

std::size_t JournalDeliveringStore::Queued() {
    return ReadPast(path_, ReadOffset(path_ + ".delivered")).records.size();
}

std::optional<std::size_t> JournalDeliveringStore::DeliverQueued(bool settle) {
    const std::string mark = path_ + ".delivered";
    const Queue queue = ReadPast(path_, ReadOffset(mark));
    if (queue.records.empty() && !settle) return std::nullopt;
    if (!database_) database_ = open_([this] { return Abandoned(); });
    // Back, or first met: rows of runs that died while it was away are settled now.
    if (settle) SettleInterrupted(*database_);
    for (const Record& record : queue.records) database_->Put(record);
    if (!queue.records.empty()) WriteOffset(mark, queue.end);
    return queue.records.size();
}

}  // namespace lumo::records
