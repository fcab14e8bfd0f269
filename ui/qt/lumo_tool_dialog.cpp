/*
 * Renders the shared dialog template as Qt widgets around one LumoTool. The tool is handed the
 * dialog as view, pause and question. The constructor builds the fonts, controls and a precise 10
 * ms timer. Initialize then watches the udev monitor's descriptor, runs the tool's first search
 * and starts the timer. Each tick and each notifier wake drain the pending device events into the
 * tool, and a tick then advances the update. Update presses and message boxes reach the optional
 * recorder before the tool or the box acts. The tool's view calls land on controls found by
 * template identifier.
 */
#include "ui/qt/lumo_tool_dialog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <chrono>
#include <thread>

#include "core/update_sequence.h"
#include "platform/linux/udev_monitor.h"
#include "ports/status_texts.h"
#include "ui/dialog_template.h"
#include "ui/label_colors.h"

namespace lumo::qt {

namespace {

QString Utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The value holds red in its low byte, green in the next and blue in the third, with the top byte
// ignored; for example 0x0000FF00 gives (0, 255, 0) and 0x000000FF gives (255, 0, 0).
QColor FromColorRef(std::uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

void SetTextColor(QWidget* w, std::uint32_t colorref) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, FromColorRef(colorref));
    w->setPalette(p);
}

// The template's font has no face of that name here; take the closest ones there are.
void RegisterFontSubstitutes() {
    // A function-local static is initialised once per process, so the substitutions are added only
    // once however many dialogs are built.
    static const bool done = [] {
        QFont::insertSubstitutions(
            QString::fromLatin1(dialog::kFontFace.data(), dialog::kFontFace.size()),
            {"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans"});
        QFont::insertSubstitutions(kLabelFontFace, {"Liberation Sans", "Arimo", "DejaVu Sans"});
        return true;
    }();
    (void)done;
}

// Takes the options by value, so the caller's copy keeps its own question; it exists so the tool
// can receive the dialog as question in the member initialiser.
UpdateOptions WithQuestion(UpdateOptions options, Question* question) {
    options.question = question;
    return options;
}

}  // namespace

QString ExecutableBaseName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

StatusGroupBox::StatusGroupBox(const QString& title, QWidget* parent,
                               std::function<bool()> connected)
    : QGroupBox(title, parent), connected_(std::move(connected)) {}

void StatusGroupBox::paintEvent(QPaintEvent* event) {
    // The caption's colour is read from the connection at every paint, as the Windows
    // dialog's colour handler does; a caption set after a change shows in the new colour.
    const QColor want = FromColorRef(*LabelTextColor(dialog::IDC_STATUS, connected_()));
    // Comparing first keeps an unchanged colour from resetting the palette on every paint.
    if (palette().color(QPalette::WindowText) != want) {
        QPalette p = palette();
        p.setColor(QPalette::WindowText, want);
        setPalette(p);
    }
    QGroupBox::paintEvent(event);
}

LumoToolDialog::LumoToolDialog(HidAccess& hid, linux_hid::UdevHidMonitor* monitor, QString app_name,
                               BoxRunner run_box, UpdateOptions options)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      monitor_(monitor),
      app_name_(std::move(app_name)),
      run_box_(std::move(run_box)),
      tool_(hid, *this, *this, WithQuestion(options, this)) {
    RegisterFontSubstitutes();
    setWindowTitle(Utf8(tool_.Caption()));
    setSizeGripEnabled(false);

    QFont font(QString::fromLatin1(dialog::kFontFace.data(), dialog::kFontFace.size()));
    font.setPixelSize(PointsToPixels(dialog::kFontPoints, logicalDpiY()));
    setFont(font);
    // The base units come from the dialog font and size every control and the window through
    // MapDialogRect, so they must be set before CreateControls.
    units_ = BaseUnitsOf(font);

    // 9-point Arial: its character height is dpi * 90 / 720 pixels.
    label_font_ = QFont(kLabelFontFace);
    // For example, at 96 dpi this gives 96 * 90 / 720 = 12 pixels, and at 120 dpi it gives 15.
    label_font_.setPixelSize(MulDiv(logicalDpiY(), kLabelFontPoints * 10, 720));

    CreateControls();
    // The window takes the template's own size in dialog units, converted with the same base units
    // as the controls.
    resize(MapDialogRect({0, 0, dialog::kWidthDu, dialog::kHeightDu}, units_).size());

    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(static_cast<int>(UPDATE_TIMER_PERIOD_MS));
    // As with the Windows timer, a tick comes only when no other event is waiting: a
    // device change that has arrived is handled first, so a tick never writes to a device
    // whose removal is already known.
    connect(&timer_, &QTimer::timeout, this, [this] {
        OnDeviceEvents();
        tool_.OnTimer(UPDATE_TIMER_ID);
    });
}

LumoToolDialog::~LumoToolDialog() = default;

void LumoToolDialog::CreateControls() {
    // In template order, so stacking and keyboard order follow it; all are siblings, as the
    // controls of a Windows dialog are, and none moves when the frame is resized.
    for (const dialog::ControlTemplate& t : dialog::kControls) {
        QWidget* w = nullptr;
        switch (t.kind) {
            case dialog::ControlKind::GroupBox:
                // The lambda asks the tool at paint time, so the caption colour follows the
                // connection without being told of changes.
                w = new StatusGroupBox(Utf8(t.text), this, [this] { return tool_.IsConnected(); });
                break;
            case dialog::ControlKind::PushButton: {
                auto* button = new QPushButton(Utf8(t.text), this);
                // As the default button, Enter presses Update.
                button->setDefault(true);
                connect(button, &QPushButton::clicked, this, [this] {
                    // The recorder hears of the press before the tool acts on it.
                    if (recorder_) recorder_->UpdatePressed();
                    tool_.OnBnClickedUpdate();
                });
                w = button;
                break;
            }
            case dialog::ControlKind::Static: {
                auto* label = new QLabel(Utf8(t.text), this);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                label->setWordWrap(true);
                label->setTextFormat(Qt::PlainText);
                w = label;
                break;
            }
            case dialog::ControlKind::Progress: {
                auto* bar = new QProgressBar(this);
                bar->setRange(0, 100);
                bar->setValue(0);
                bar->setTextVisible(false);
                w = bar;
                break;
            }
        }
        // The name and the controlId property make each control findable from outside. Control
        // itself looks only in controls_.
        w->setObjectName(QString::fromLatin1(t.name.data(), t.name.size()));
        w->setProperty("controlId", t.id);
        w->setGeometry(MapDialogRect({t.x, t.y, t.cx, t.cy}, units_));
        // Only the push button can take keyboard focus; labels, the bar and the group box are
        // skipped.
        w->setFocusPolicy(t.kind == dialog::ControlKind::PushButton ? Qt::StrongFocus
                                                                    : Qt::NoFocus);
        // Controls with a template colour get the label font and the colour for the disconnected
        // state. The status group box later recolours itself in paintEvent.
        if (const auto color = LabelTextColor(t.id, false)) {
            w->setFont(label_font_);
            SetTextColor(w, *color);
        }
        controls_[t.id] = w;
    }
    Control(dialog::IDC_UPDATE)->setFocus();
}

QWidget* LumoToolDialog::Control(int id) const {
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

void LumoToolDialog::Initialize() {
    // With no monitor, or one without a descriptor, no notifier is made and device events are read
    // only at each timer tick.
    if (monitor_ && monitor_->fd() >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(monitor_->fd(), QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnDeviceEvents(); });
    }
    // The first search runs before the timer starts, so no tick reaches the tool before Start.
    tool_.Start();
    timer_.start();
    Control(dialog::IDC_UPDATE)->setFocus();
}

void LumoToolDialog::OnDeviceEvents() {
    if (!monitor_) return;
    // Drains every queued event, so a single wake handles a burst. The recorder is told after each
    // event the tool has handled, so it reads the tool's connection as that event left it.
    while (const auto event = monitor_->NextEvent()) {
        tool_.OnDeviceChange(*event, 0);
        if (recorder_) recorder_->DeviceChanged();
    }
}

void LumoToolDialog::SetStatusCaption(std::string_view text) {
    // The casts rely on the template's kind for each identifier. The signal is emitted after the
    // title is set and carries the same text.
    static_cast<QGroupBox*>(Control(dialog::IDC_STATUS))->setTitle(Utf8(text));
    emit statusCaptionSet(Utf8(text));
}

void LumoToolDialog::SetNote(std::string_view text) {
    static_cast<QLabel*>(Control(dialog::IDC_NOTE))->setText(Utf8(text));
}

void LumoToolDialog::SetPercentText(std::string_view text) {
    static_cast<QLabel*>(Control(dialog::IDC_PERCENT))->setText(Utf8(text));
}

void LumoToolDialog::SetProgress(int position) {
    static_cast<QProgressBar*>(Control(dialog::IDC_PROGRESS))->setValue(position);
}

void LumoToolDialog::EnableUpdate(bool enable) { Control(dialog::IDC_UPDATE)->setEnabled(enable); }

int LumoToolDialog::RunBox(QMessageBox& box) {
    box.setWindowTitle(app_name_);
    // With no runner given, the box runs its own modal loop. The title is set in both cases.
    return run_box_ ? run_box_(box) : box.exec();
}

void LumoToolDialog::ShowWarningBox(std::string_view text) {
    // Recorded before the box, which waits for the user.
    if (recorder_) recorder_->WarningBox(text);
    QMessageBox box(QMessageBox::Warning, app_name_, Utf8(text), QMessageBox::Ok, this);
    RunBox(box);
}

void LumoToolDialog::ShowPlainBox(std::string_view text) {
    if (recorder_) recorder_->PlainBox(text);
    QMessageBox box(QMessageBox::NoIcon, app_name_, Utf8(text), QMessageBox::Ok, this);
    RunBox(box);
}

bool LumoToolDialog::AskYesNo(std::string_view text) {
    QMessageBox box(QMessageBox::Warning, app_name_, Utf8(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    // No is both the default and the Escape answer, so only an explicit Yes returns true.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return RunBox(box) == QMessageBox::Yes;
}

void LumoToolDialog::Wait(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void LumoToolDialog::done(int result) {
    // The timer stops and the notifier is disabled before QDialog::done, so nothing reaches the
    // tool once the dialog has ended.
    timer_.stop();
    if (notifier_) notifier_->setEnabled(false);
    QDialog::done(result);
}

void LumoToolDialog::reject() {
    // When no update is running, the dialog closes without asking. The box goes through RunBox, so
    // a test runner can answer it.
    if (tool_.IsUpdating()) {
        QMessageBox box(QMessageBox::Warning, app_name_, Utf8(text::kCloseWhileUpdating),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        if (RunBox(box) != QMessageBox::Yes) return;
    }
    QDialog::reject();
}

}  // namespace lumo::qt
