#include "app/win32/lumo_tool_app.h"

#include <commctrl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/win32/unit_mutex_claims.h"
#include "platform/win32/win32_hid_access.h"
#include "platform/win32/windows_text.h"
#include "stores/odbc/open_odbc.h"
#include "records/record_sink.h"
#include "records/records_target.h"
#include "ui/dialog_recorder.h"
#include "ui/win32/lumo_tool_dlg.h"
#include "ui/win32/sleep_pause.h"

namespace lumo::win32 {

namespace {

// Where the dialog's records go: the journal in %LOCALAPPDATA%\lumo-tool\, or where
// LUMO_RECORDS says: another journal, the line's database (through ODBC and its outbox
// journal, as lumo-flash.exe keeps it), or "none". The window has no console to say anything
// on: a store that cannot be opened leaves the dialog without records, silently.
std::unique_ptr<records::RecordSink> OpenDialogRecords() {
    // Read wide: the narrow environment would mangle a path that is not in the code page.
    std::optional<std::string> target = lumo::EnvironmentValue(L"LUMO_RECORDS");
    const bool database = target && (records::KindOf(*target) == records::TargetKind::kPostgres ||
                                     records::IsOdbcTarget(*target));
    records::OpenedRecords opened;
    if (database) {
        records::OdbcOpenSettings settings;
        settings.notice = nullptr;
        opened = records::OpenOdbcRecords(*target, settings);
    } else {
        opened = records::OpenJournalTarget(target);
    }
    return records::SinkFor(std::move(opened.store), nullptr);
}

}  // namespace

// The one application object of the process.
CLumoToolApp g_app;

CLumoToolApp::CLumoToolApp() { restart_flags = RESTART_SUPPORT_RESTART; }

BOOL CLumoToolApp::InitInstance() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CWinApp::InitInstance();  // the restart registration

    Win32HidAccess hid;
    SleepPause pause;
    // Made before the dialog, so that it is still there when the dialog's tool ends an update
    // that the window closed on.
    SleepShutdownBlocker blocker;
    // Likewise: one writer per unit, across our programs.
    UnitMutexClaims claims;
    UpdateOptions options;
    options.claims = &claims;
    // Made before the dialog too: an update the window closed on is recorded as it ends.
    const std::unique_ptr<records::RecordSink> sink = OpenDialogRecords();
    ui::DialogRecorder recorder(*sink, &blocker, "");
    CLumoToolDlg dialog(hid, pause, &RegisterDeviceInterfaceNotifications, &blocker, options,
                        &recorder);
    set_main_dialog(&dialog);
    dialog.DoModal();
    set_main_dialog(nullptr);

    // No message loop follows: the process ends with the dialog.
    return FALSE;
}

}  // namespace lumo::win32

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // No argument is interpreted.
    return lumo::win32::CWinApp::Current()->Run(instance);
}
