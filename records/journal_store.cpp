/*
 * Keeps records in a JSON journal, one record per line. JournalStore only appends, and every read
 * goes back to the file. The constructor checks that an existing file looks like a journal, opens
 * it for appending only and ends a cut-short last line. Put then writes each record as one line
 * through Append. Find and Figures reread the whole file on each call and pass the lines that
 * failed to parse to SayBroken, whose set of line numbers already said lasts as long as the store.
 */
#include "records/journal_store.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "records/record_json.h"
#include "records/report/journal_figures.h"
#ifdef _WIN32
#include "platform/win32/windows_text.h"
#endif

namespace lumo::records {

namespace {

// Broken lines said one by one per read; more are said as a count.
constexpr std::size_t kBrokenLinesSaid = 5;

// The bytes are taken as UTF-8 through u8string, so a non-ASCII path names the same file whatever
// the system code page.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Why() { return errno ? std::strerror(errno) : "unknown error"; }

#ifdef _WIN32
std::string WhyWindows() {
    const DWORD code = GetLastError();
    const std::string why = SystemErrorText(code);
    return why.empty() ? "Windows error " + std::to_string(code) : why;
}
#endif

}  // namespace

std::vector<Record> ReadJournal(const std::string& path, std::vector<BrokenLine>& broken) {
    std::ifstream in(PathOf(path), std::ios::binary);
    if (!in) throw StoreError("cannot read the records journal " + path + ": " + Why());
    std::vector<Record> records;
    std::unordered_map<std::string, std::size_t> index;  // ID to its place in `records`
    std::string line;
    // number counts every line, blank ones too, so a broken line's number is the one an editor
    // shows.
    std::size_t number = 0;
    broken.clear();
    while (std::getline(in, line)) {
        ++number;
        // A CRLF line ending loses its CR before parsing.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string error;
        auto record = RecordFromJson(line, error);
        if (!record) {
            broken.push_back({number, error});
            continue;
        }
        const auto found = index.find(record->id);
        if (found == index.end()) {
            index.emplace(record->id, records.size());
            records.push_back(std::move(*record));
        } else if (OutcomeRank(record->outcome) > OutcomeRank(records[found->second].outcome)) {
            records[found->second] = std::move(*record);
        }
    }
    return records;
}

std::vector<Record> ReadJournal(const std::string& path, std::size_t& bad_lines,
                                std::string& first_bad) {
    std::vector<BrokenLine> broken;
    std::vector<Record> records = ReadJournal(path, broken);
    bad_lines = broken.size();
    // first_bad is written only when some line is broken; otherwise it keeps whatever the caller
    // put in it.
    if (!broken.empty())
        first_bad = "line " + std::to_string(broken.front().number) + ": " + broken.front().why;
    return records;
}

JournalStore::JournalStore(std::string path, RecordNotice notice)
    : path_(std::move(path)), notice_(std::move(notice)) {
    const auto file = PathOf(path_);
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec))
        throw StoreError("cannot open the records journal " + path_ + ": it is a folder");
    bool cut_short = false;
    {
        // An existing file must read as a journal: its first line an object.
        std::ifstream in(file, std::ios::binary);
        char first = 0;
        // A missing or empty file passes this check. In that case the stream is no longer good, so
        // the cut-short test below is skipped too.
        if (in && in.get(first) && first != '{') {
            throw StoreError("cannot open the records journal " + path_ +
                             ": the file is not a records journal");
        }
        // A last line without its newline (a write cut short by a crash or a full disk) is
        // ended before anything is appended, so that it does not take the next record with it.
        char last = 0;
        // seekg to the last byte fails on an empty file, so only a non-empty file whose last byte
        // is not a newline counts as cut short.
        cut_short = in && in.seekg(-1, std::ios::end) && in.get(last) && last != '\n';
    }
#ifdef _WIN32
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, path_.c_str(), -1, nullptr, 0);
    // wide_size includes the terminator. A failed conversion, which gives 0, still gets a
    // one-character buffer.
    std::wstring wide(static_cast<std::size_t>(wide_size > 0 ? wide_size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path_.c_str(), -1, wide.data(), wide_size);
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile goes to the end of the file as
    // it is then, whoever else appends.
    HANDLE file_handle = CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_handle == INVALID_HANDLE_VALUE)
        throw StoreError("cannot open the records journal " + path_ + ": " + WhyWindows());
    file_ = file_handle;
#else
    errno = 0;
    // Creating with O_EXCL first tells a new file from an existing one. Only a file made here has
    // its mode forced to 0600, and an existing file keeps its own. If another process creates the
    // file between the two calls, EEXIST leads to the plain open.
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        fchmod(fd_, 0600);  // the umask may have taken rights from O_CREAT's mode, never added
    } else if (errno == EEXIST) {
        fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd_ < 0) throw StoreError("cannot open the records journal " + path_ + ": " + Why());
#endif
    // The newline goes through the handle just opened, so it lands at the end like any other
    // append. On failure the handle is closed before rethrowing, because a throwing constructor
    // never runs the destructor.
    if (cut_short) {
        try {
            Append("\n");
        } catch (...) {
            Close();
            throw;
        }
    }
}

JournalStore::~JournalStore() { Close(); }

void JournalStore::Close() {
#ifdef _WIN32
    // The handle is reset after closing, so a second Close does nothing.
    if (file_) CloseHandle(static_cast<HANDLE>(file_));
    file_ = nullptr;
#else
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
#endif
}

void JournalStore::Append(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One call for the whole line; another goes out only when the system took part of it
        // (a full disk), so that the line is at least finished.
#ifdef _WIN32
        DWORD wrote = 0;
        const DWORD size = static_cast<DWORD>(bytes.size() - done);
        if (!WriteFile(static_cast<HANDLE>(file_), bytes.data() + done, size, &wrote, nullptr) ||
            wrote == 0) {
            throw StoreError("cannot write to the records journal " + path_ + ": " +
                             WhyWindows());
        }
#else
        const ssize_t wrote = write(fd_, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that takes nothing sets no errno, so ENOSPC is put there for the message.
            if (wrote == 0) errno = ENOSPC;
            throw StoreError("cannot write to the records journal " + path_ + ": " + Why());
        }
#endif
        done += static_cast<std::size_t>(wrote);
    }
}

void JournalStore::Put(const Record& record) { Append(RecordJson(record, true) + '\n'); }

void JournalStore::SayBroken(const std::vector<BrokenLine>& broken) {
    std::size_t said = 0, unsaid = 0;
    for (const BrokenLine& b : broken) {
        // said_ outlives each read, so a line already reported by an earlier Find or Figures is
        // passed over. Of the new ones, the first five are named and the rest counted: 8 new
        // broken lines give five notices and one saying 3 more.
        if (!said_.insert(b.number).second) continue;
        if (said++ < kBrokenLinesSaid) {
            if (notice_) {
                notice_("lumo-flash: records journal " + path_ + ", line " +
                        std::to_string(b.number) + ": not a record (" + b.why + "); skipped");
            }
        } else {
            ++unsaid;
        }
    }
    if (unsaid && notice_) {
        notice_("lumo-flash: records journal " + path_ + ": " + std::to_string(unsaid) +
                " more lines are not records; skipped");
    }
}

std::vector<Record> JournalStore::Find(const RecordFilter& filter) {
    std::vector<BrokenLine> broken;
    std::vector<Record> all = ReadJournal(path_, broken);
    SayBroken(broken);
    std::vector<Record> found;
    for (Record& r : all)
        if (Matches(filter, r)) found.push_back(std::move(r));
    // Newest start first. stable_sort keeps first-sighting order among records that started at the
    // same time.
    std::stable_sort(found.begin(), found.end(), [](const Record& a, const Record& b) {
        return a.started_at > b.started_at;
    });
    // A limit of 0 means no limit.
    if (filter.limit && found.size() > filter.limit) found.resize(filter.limit);
    return found;
}

LineFigures JournalStore::Figures(const RecordFilter& filter) {
    std::vector<BrokenLine> broken;
    LineFigures figures = JournalFigures(path_, filter, broken);
    SayBroken(broken);
    return figures;
}

}  // namespace lumo::records
