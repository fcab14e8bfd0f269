// Lumo_Tool on Linux: one process, one thread, one dialog. The program reads no argument; it
// ends when the dialog closes. While an update is under way it holds a logind inhibitor lock
// against sleep and shutdown. Each update attempt is recorded as lumo-flash records it: in the
// user's own store, or where LUMO_RECORDS says ("none": nowhere), by a writer thread of the
// records' own.
#include <QApplication>
#include <QIcon>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/linux/hidraw_access.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/unit_lock_file.h"
#include "platform/linux/udev_monitor.h"
#include "records/record_sink.h"
#include "records/records_target.h"
#include "stores/sql/open_records.h"
#include "ui/dialog_recorder.h"
#include "ui/qt/lumo_tool_dialog.h"

namespace {

bool HasDisplay() {
    for (const char* var : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(var);
        if (value && *value) return true;
    }
    return false;
}

// The records' lines name this program, not lumo-flash.
std::string AsOurs(std::string line, const std::string& name) {
    constexpr std::string_view kTheirs = "lumo-flash: ";
    if (line.starts_with(kTheirs)) line.replace(0, kTheirs.size(), name + ": ");
    return line;
}

// Where the dialog's records go; a store that cannot be opened is one line, and the window
// works on without records.
std::unique_ptr<lumo::records::RecordSink> OpenDialogRecords(const std::string& name) {
    namespace records = lumo::records;
    std::optional<std::string> target;
    if (const char* given = std::getenv("LUMO_RECORDS"); given && *given) target = given;
    records::OpenSettings settings;
    settings.notice = [name](const std::string& line) { std::cerr << AsOurs(line, name) + "\n"; };
    records::OpenedRecords opened = records::OpenRecords(target, settings);
    for (const std::string& line : {opened.error, opened.warning}) {
        if (!line.empty()) std::cerr << AsOurs(line, name) << std::endl;
    }
    return records::SinkFor(std::move(opened.store), settings.notice);
}

}  // namespace

int main(int argc, char** argv) {
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "Lumo_Tool needs a graphical display, and this session has none "
                     "(DISPLAY and WAYLAND_DISPLAY are not set).\n"
                     "Start it from a desktop session, or watch it work against the "
                     "emulated device: scripts/demo.sh\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString name = lumo::qt::ExecutableBaseName();
    QApplication::setApplicationName(name);
    QApplication::setDesktopFileName(QStringLiteral("lumo-tool"));
    QIcon icon;
    for (const char* size : {"32", "48", "256"})
        icon.addFile(QStringLiteral(":/icons/lumo_tool_%1.png").arg(size));
    QApplication::setWindowIcon(icon);

    lumo::linux_hid::HidrawAccess hid(std::cerr, LUMO_UDEV_RULE_FILE);
    lumo::linux_hid::UdevHidMonitor monitor;
    // Made before the dialog, so that it is still there when the dialog's tool ends an update
    // that the window closed on.
    lumo::linux_power::LogindInhibitor inhibitor(name.toStdString(), std::cerr);
    // One writer per unit, also against lumo-flash and a second window.
    lumo::linux_hid::LockFileClaims claims(std::cerr, name.toStdString());
    // Made before the dialog too: an update the window closed on is recorded as it ends.
    const auto sink = OpenDialogRecords(name.toStdString());
    lumo::ui::DialogRecorder recorder(*sink, &inhibitor, "");
    lumo::qt::LumoToolDialog dialog(hid, &monitor, name, {},
                                    {.lifetime = &recorder, .claims = &claims});
    dialog.SetRecorder(&recorder);
    dialog.Initialize();
    dialog.show();
    dialog.exec();
    return 0;
}
