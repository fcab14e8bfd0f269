// What a unit's run tells as it goes: the person or program watching it gets each step through
// this, in whatever form the front end gives it (lumo-flash's console lines or JSON events).
// The run decides what happened and in which words; the report decides how it looks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ports/hid_access.h"

namespace lumo::runs {

struct ProgressFigures {
    std::uint32_t block = 0;   // data reports written so far
    std::uint32_t blocks = 0;  // data reports of the whole update
    unsigned percent = 0;      // as the dialog shows it
    std::uint64_t elapsed_ms = 0;
};

class RunReport {
  public:
    virtual ~RunReport() = default;

    // The ID of the attempt's record: every event about it carries it from now on.
    virtual void SetRecord(std::string id) = 0;

    virtual void Waiting(double seconds) = 0;
    // A device opened: before the update, or (with the block the stream goes on from) during
    // it, after a replug or a reopen. The unit's port and serial go with it where known.
    virtual void DeviceFound(std::string_view path, std::string_view product,
                             const UnitIdentity& unit,
                             std::optional<std::uint32_t> from_block = std::nullopt) = 0;
    virtual void Started(std::string_view product, std::uint32_t blocks, std::uint32_t length,
                         std::string_view sha256) = 0;
    virtual void Progress(const ProgressFigures& p) = 0;
    virtual void Suspended(const ProgressFigures& p, double resume_timeout_s) = 0;
    virtual void Resumed(const ProgressFigures& p) = 0;
    virtual void Done(const ProgressFigures& p, std::string_view text, std::string_view next) = 0;
    // A failure: `reason` is the machine's word for it, `text` the warning as the dialog
    // shows it (or the tool's own words), `next` what to do now.
    virtual void Failed(std::string_view reason, std::string_view text,
                        std::string_view next) = 0;
    // A line for the person watching.
    virtual void Notice(std::string_view text) = 0;
    // Lines held back to go out whole go out now: the run has ended.
    virtual void Flush() {}
};

}  // namespace lumo::runs
