#include "stores/odbc/journal_delivery.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "records/pg_target.h"
#include "records/record_json.h"
#include "records/records_target.h"
#include "records/report/line_figures.h"
#include "records/this_process.h"
#include "records/utc_time.h"
#include "stores/odbc/odbc_store.h"

namespace lumo::records {

namespace {

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The records written past `offset`, each ID once in its furthest state, and where the last
// whole line ends: a line another process is writing right now is left for the next read.
// The records are in the order of the lines they are taken from, and after[i] is where that
// line ends: once records 0..i are delivered, every line before after[i] is delivered or
// stands behind a later line of its record that is still queued, so the offset may move there.
struct Queue {
    std::vector<Record> records;
    std::vector<std::uint64_t> after;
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
    std::vector<Record> records;
    std::vector<std::uint64_t> ends;
    std::size_t start = 0;
    for (std::size_t newline; (newline = text.find('\n', start)) != std::string::npos;
         start = newline + 1) {
        std::string error;
        // A line that is not a record was said when the journal was read as a store; it is
        // passed over here.
        auto record = RecordFromJson(std::string_view(text).substr(start, newline - start), error);
        queue.end = offset + newline + 1;
        if (!record) continue;
        const auto [at, fresh] = index.try_emplace(record->id, records.size());
        if (fresh) {
            records.push_back(std::move(*record));
            ends.push_back(queue.end);
        } else if (OutcomeRank(record->outcome) >= OutcomeRank(records[at->second].outcome)) {
            records[at->second] = std::move(*record);
            ends[at->second] = queue.end;
        }
    }
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ends[a] < ends[b]; });
    for (const std::size_t i : order) {
        queue.records.push_back(std::move(records[i]));
        queue.after.push_back(ends[i]);
    }
    return queue;
}

// The journal's first whole line, which tells this journal from one made in its place (the
// file deleted or moved, and a new one begun): its FNV-1a, or 0 when it has none yet.
std::uint64_t JournalIdentity(const std::string& path) {
    std::ifstream in(PathOf(path), std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || in.eof()) return 0;
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : line) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// How far the journal at `path` was delivered, from `file` ("OFFSET IDENTITY", or an earlier
// build's "OFFSET"). An offset that is not this journal's is not used: one written for another
// journal (its first line differs), past the end, or not at a line's end. Reading then starts
// from the beginning, and what the database already has is only written again.
std::uint64_t ReadOffset(const std::string& path, const std::string& file) {
    std::ifstream in(PathOf(file));
    std::uint64_t offset = 0, identity = 0;
    if (!(in >> offset) || offset == 0) return 0;
    const bool identified = static_cast<bool>(in >> identity);
    if (identified && identity != JournalIdentity(path)) return 0;
    std::ifstream journal(PathOf(path), std::ios::binary);
    if (!journal) return 0;
    journal.seekg(0, std::ios::end);
    if (static_cast<std::uint64_t>(journal.tellg()) < offset) return 0;
    journal.seekg(static_cast<std::streamoff>(offset - 1));
    return journal.get() == '\n' ? offset : 0;
}

constexpr int kReplaceAttempts = 20;
constexpr std::chrono::milliseconds kReplaceRetry{50};

void WriteOffset(const std::string& path, const std::string& file, std::uint64_t offset) {
    // Written aside and moved over the old one: a power cut leaves one or the other, and
    // either only delivers again what the database already has.
    const std::string aside = file + ".new";
    {
        std::ofstream out(PathOf(aside), std::ios::trunc);
        out << offset << ' ' << JournalIdentity(path) << '\n';
        if (!(out.flush())) throw StoreError("cannot write " + aside);
    }
    // Windows refuses to replace a file that another process holds open (one reading how far
    // the journal was delivered, or a virus scanner): tried again for up to a second.
    std::error_code ec;
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kReplaceRetry);
        std::filesystem::rename(PathOf(aside), PathOf(file), ec);
        if (!ec) return;
    }
    throw StoreError("cannot write " + file + ": " + ec.message());
}

}  // namespace

std::optional<std::string> OdbcQueueName(std::string_view target, std::string& error) {
    if (IsOdbcTarget(target)) {
        const auto parsed = ParseOdbcSettings(target.substr(5), error);
        if (!parsed) return std::nullopt;
        std::vector<std::pair<std::string, std::string>> settings;
        for (const OdbcSetting& setting : *parsed) {
            std::string name;
            for (const char c : setting.key) {
                if (c != ' ') name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (name == "PWD" || name == "PASSWORD") continue;
            // Braced where it must be, so that no two sets of settings read as one.
            std::string value = setting.value;
            if (value.find_first_of(";{}") != std::string::npos) {
                std::string braced = "{";
                for (const char c : value) braced += c == '}' ? std::string("}}") : std::string(1, c);
                value = braced + "}";
            }
            settings.emplace_back(std::move(name), std::move(value));
        }
        // The last of a setting given twice is the one the driver takes.
        std::stable_sort(settings.begin(), settings.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string key = "odbc:";
        for (std::size_t i = 0; i < settings.size(); ++i) {
            if (i + 1 < settings.size() && settings[i + 1].first == settings[i].first) continue;
            if (key.size() > 5) key += ';';
            key += settings[i].first + "=" + settings[i].second;
        }
        return key;
    }
    const auto db = ParsePgTarget(target, error);
    if (!db) return std::nullopt;
    if (!db->service.empty()) {
        error = "a service, which the ODBC connection does not carry: give the host, port, "
                "database and user themselves";
        return std::nullopt;
    }
    return PgQueueName(*db);
}

std::string OutboxJournalPath(const std::string& data_folder, const std::string& queue_name) {
    // FNV-1a of the database's queue name: the same for every spelling of it, and no secret in
    // it.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : queue_name) hash = (hash ^ c) * 1099511628211ull;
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
    for (const Record& r : ReadPast(path, ReadOffset(path, path + ".delivered")).records) {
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
                                               RecordNotice notice, JournalDeliveryPacing pacing,
                                               ClosingFlag closing)
    : QueuedDelivery(std::move(target), std::move(notice), pacing, std::move(closing)),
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
    for (Record& r : ReadPast(path_, ReadOffset(path_, path_ + ".delivered")).records) {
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
    return ReadPast(path_, ReadOffset(path_, path_ + ".delivered")).records.size();
}

std::optional<std::size_t> JournalDeliveringStore::DeliverQueued(bool settle) {
    const std::string mark = path_ + ".delivered";
    const std::uint64_t from = ReadOffset(path_, mark);
    const Queue queue = ReadPast(path_, from);
    if (queue.records.empty() && !settle) return std::nullopt;
    if (!database_) database_ = open_([this] { return Abandoned(); });
    // Back, or first met: rows of runs that died while it was away are settled now.
    if (settle) SettleInterrupted(*database_);
    // How far is delivered is saved as it goes: a failure part-way, or the store closing,
    // sends again at most the records since the last save.
    constexpr std::size_t kSaveEvery = 50;
    std::uint64_t saved = from, done = from;
    const auto save = [&] {
        if (done > saved) WriteOffset(path_, mark, done);
        saved = done;
    };
    std::size_t delivered = 0;
    try {
        for (std::size_t i = 0; i < queue.records.size(); ++i) {
            // The store closing: the rest stays queued for the next run or --sync.
            if (Abandoned()) {
                save();
                return delivered;
            }
            database_->Put(queue.records[i]);
            ++delivered;
            done = queue.after[i];
            if (delivered % kSaveEvery == 0) save();
        }
    } catch (const StoreError&) {
        save();
        throw;
    }
    done = queue.end;  // lines that are not records, after the last one, are passed too
    save();
    return delivered;
}

}  // namespace lumo::records
