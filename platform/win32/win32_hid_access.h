// HID access on Windows: SetupAPI lists the HID interfaces, HID.dll reads their description,
// and the device is a file opened for overlapped I/O so that every write and read can give up
// after its time limit. Paths cross this edge as UTF-16 on the Windows side and UTF-8 on the
// core's side.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/win32_unit_identity.h"
#include "platform/win32/windows_text.h"
#include "ports/hid_access.h"

namespace lumo {

class Win32HidAccess : public HidAccess {
  public:
    // The limits default to the core's; tests may shorten them.
    explicit Win32HidAccess(unsigned write_timeout_ms = HID_WRITE_TIMEOUT_MS,
                            unsigned reply_timeout_ms = HID_REPLY_TIMEOUT_MS)
        : write_timeout_ms_(write_timeout_ms), reply_timeout_ms_(reply_timeout_ms) {}

    std::unique_ptr<HidInterfaceSet> ListInterfaces() override;
    HidHandle Open(std::string_view path) override;
    bool SetNumInputBuffers(HidHandle h, unsigned count) override;
    bool Probe(HidHandle h) override;
    // The collection's HIDP_CAPS lengths: what Windows holds every write and read to.
    std::optional<ReportLengths> DeclaredReportLengths(HidHandle h) override;
    bool WriteReport(HidHandle h, const UpdateReport& report) override;
    bool WriteFoundDeviceGone(HidHandle h) override;
    bool ReadReply(HidHandle h) override;
    // "Windows error N" and FormatMessage's text; WAIT_TIMEOUT (258) when the limit ran out.
    SystemError LastFailure(HidHandle h) override;
    void Close(HidHandle h) override;

  private:
    // Writes `report`, or with none reads the reply, within its limit; notes the error.
    bool Exchange(HidHandle h, const UpdateReport* report);
    void NoteError(HidHandle h, DWORD error);
    std::optional<DWORD> LastError(HidHandle h);

    SerialMemory serials_;
    // Each open handle's last write's or read's error (0: it worked). A unit's reply may be
    // awaited on a thread of its own while other units are written: hence the lock.
    std::mutex errors_lock_;
    std::map<HidHandle, DWORD> last_error_;
    unsigned write_timeout_ms_;
    unsigned reply_timeout_ms_;
};

// Asks for WM_DEVICECHANGE on `window` for device interfaces of every class (the dialog's). The
// registration is neither kept nor withdrawn: it ends with the window. A failure goes
// unnoticed; the window then hears of no arrival or removal.
void RegisterDeviceInterfaceNotifications(HWND window);
// The same for HID interfaces alone (lumo-flash's: a real PC announces volumes, audio and
// network interfaces too, several per plug, and each would cost a search).
void RegisterHidInterfaceNotifications(HWND window);

}  // namespace lumo
