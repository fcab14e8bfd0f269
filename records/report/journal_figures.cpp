/*
 * Reads a records journal once and folds each record ID's lines into one record before a LineTally
 * sums it. An ID whose line reaches the updated outcome is counted at once, and from then on only
 * its IdKey is kept, so its later lines are skipped. Every other ID keeps only its highest-ranked
 * line until the file ends, and is counted then. The filter is applied to the folded record, not
 * to each line.
 */
#include "records/report/journal_figures.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "records/record_json.h"

namespace lumo::records {

namespace {

// A record ID as 128 bits: a UUID's own, or for any other text two different hashes of it.
struct IdKey {
    std::uint64_t high = 0, low = 0;
    bool operator==(const IdKey&) const = default;
};

struct IdKeyHash {
    std::size_t operator()(const IdKey& k) const {
        // Mixes both halves, so keys that differ only in their low half still spread over the
        // buckets.
        return static_cast<std::size_t>(k.high ^ (k.low * 0x9e3779b97f4a7c15ULL));
    }
};

// Example: a UUID with four dashes gives 32 hex digits, the first 16 into high and the next 16
// into low, and upper and lower case give the same key. A character that is neither hex nor a
// dash, or a 33rd digit, sends the ID to the hashes below.
IdKey KeyOf(const std::string& id) {
    IdKey key;
    int digits = 0;
    for (const char c : id) {
        if (c == '-') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else { digits = -1; break; }
        if (digits >= 32) { digits = -1; break; }
        std::uint64_t& half = digits < 16 ? key.high : key.low;
        half = (half << 4) | static_cast<std::uint64_t>(v);
        ++digits;
    }
    if (digits == 32) return key;
    // FNV-1a twice, with different starting points.
    key = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
    for (const unsigned char c : id) {
        key.high = (key.high ^ c) * 0x100000001b3ULL;
        key.low = (key.low ^ c) * 0x100000001b3ULL;
    }
    key.low = ~key.low;  // a UUID's key never has both halves from hex digits this way
    return key;
}

}  // namespace

LineFigures JournalFigures(const std::string& path, const RecordFilter& filter,
                           std::vector<BrokenLine>& broken) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
    if (!in) {
        throw StoreError("cannot read the records journal " + path + ": " +
                         (errno ? std::strerror(errno) : "unknown error"));
    }
    LineTally tally;
    const auto count = [&](const Record& r) {
        if (Matches(filter, r)) tally.Add(r);
    };
    std::unordered_set<IdKey, IdKeyHash> ended;
    std::unordered_map<std::string, Record> open;  // records whose lines so far have no end
    std::string line, error;
    std::size_t number = 0;
    // Emptied first, so it holds only this file's broken lines.
    broken.clear();
    while (std::getline(in, line)) {
        ++number;
        // CR LF lines read like LF lines. A blank line is skipped without being listed, yet it
        // still counts in number, so a broken line's number is its line in the file.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto record = RecordFromJson(line, error);
        if (!record) {
            broken.push_back({number, error});
            continue;
        }
        const IdKey key = KeyOf(record->id);
        if (ended.contains(key)) continue;  // its end is already counted
        const int rank = OutcomeRank(record->outcome);
        if (rank == OutcomeRank("updated")) {
            ended.insert(key);
            open.erase(record->id);
            count(*record);
            continue;
        }
        const auto [it, fresh] = open.try_emplace(record->id);
        // Only a strictly higher rank replaces the kept line, so of two lines with the same rank
        // the earlier one stays.
        if (fresh || rank > OutcomeRank(it->second.outcome)) it->second = std::move(*record);
    }
    if (in.bad()) throw StoreError("cannot read the records journal " + path);
    // What is still open never reached updated: its highest-ranked line counts.
    for (const auto& [id, r] : open) count(r);
    return tally.Figures();
}

}  // namespace lumo::records
