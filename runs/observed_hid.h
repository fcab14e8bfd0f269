// HID access that remembers the last device path it was asked to open, whether that worked and
// how many opens worked: the run reports each device it opens, and tells "no device" from "a
// device that cannot be opened". It also keeps why the last write or read failed, asked at
// once, before the device is closed. Everything else passes straight through.
#pragma once

#include <string>

#include "ports/forwarding_hid.h"

namespace lumo::runs {

class ObservedHid : public ForwardingHid {
  public:
    explicit ObservedHid(HidAccess& hid) : ForwardingHid(hid) {}

    const std::string& last_path() const { return last_path_; }
    bool last_open_failed() const { return last_open_failed_; }
    unsigned opens() const { return opens_; }
    // Why the last write or read failed; empty after one that worked.
    const SystemError& last_failure() const { return last_failure_; }

    HidHandle Open(std::string_view path) override {
        last_path_ = path;
        const HidHandle h = hid_.Open(path);
        last_open_failed_ = !IsOpenHandle(h);
        if (!last_open_failed_) ++opens_;
        return h;
    }

    bool WriteReport(HidHandle h, const UpdateReport& report) override {
        return Noted(h, hid_.WriteReport(h, report));
    }
    bool ReadReply(HidHandle h) override { return Noted(h, hid_.ReadReply(h)); }

  private:
    bool Noted(HidHandle h, bool done) {
        last_failure_ = done ? SystemError{} : hid_.LastFailure(h);
        return done;
    }

    SystemError last_failure_;
    std::string last_path_;
    bool last_open_failed_ = false;
    unsigned opens_ = 0;
};

}  // namespace lumo::runs
