// Records as a journal: one JSON object per line, appended per write, never rewritten. A
// record's later states are later lines with its ID; reading folds them. This is the store of
// the Windows build, and of any target that ends in ".jsonl".
//
// Each line goes out in one append of the whole line, newline included (O_APPEND and one
// write(2); FILE_APPEND_DATA and one WriteFile), so that several processes appending to one
// journal never split each other's lines.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "records/record_sink.h"
#include "records/record_store.h"

namespace lumo::records {

// A line of a journal that is not a record: its number (from 1) and why.
struct BrokenLine {
    std::size_t number = 0;
    std::string why;
};

class JournalStore : public RecordStore {
  public:
    // Opens (creating, for its owner only) the journal at `path` (UTF-8). Throws StoreError
    // when the file cannot be opened for appending or does not read as a journal. `notice`
    // says each line that a read skipped because it is not a record, once.
    explicit JournalStore(std::string path, RecordNotice notice = NoticeOnStderr());
    ~JournalStore() override;
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;

    std::string Where() const override { return path_; }
    void Put(const Record& record) override;
    std::vector<Record> Find(const RecordFilter& filter) override;
    // One read through the file, without keeping the records.
    LineFigures Figures(const RecordFilter& filter) override;

  private:
    void Append(const std::string& bytes);
    void Close();
    // Says each broken line not said before, the first few by number, the rest as a count.
    void SayBroken(const std::vector<BrokenLine>& broken);

    std::string path_;
    RecordNotice notice_;
    std::set<std::size_t> said_;  // line numbers of broken lines already said
#ifdef _WIN32
    void* file_ = nullptr;  // a HANDLE opened with FILE_APPEND_DATA only
#else
    int fd_ = -1;  // O_APPEND
#endif
};

// Every record of a journal file, each ID once in its furthest state, in the order first
// seen. Lines that are not records are skipped, and listed in `broken`; the lines after one
// are still read. Throws StoreError when the file cannot be read.
std::vector<Record> ReadJournal(const std::string& path, std::vector<BrokenLine>& broken);

// The same, with the broken lines counted in `bad_lines` and the first one's number and reason
// in `first_bad` ("line 7: ...").
std::vector<Record> ReadJournal(const std::string& path, std::size_t& bad_lines,
                                std::string& first_bad);

}  // namespace lumo::records
