// The records of a dialog's update attempts: the same record lumo-flash leaves for a unit, in
// the same store, so that a repair bench that uses the window can say what each unit got. The
// dialog tells it what it does and shows; it reads the unit and the image from the tool, and
// hands each record to a sink, which never makes the 10 ms tick wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/lumo_tool.h"
#include "ports/update_lifetime.h"
#include "records/record.h"
#include "records/record_sink.h"

namespace lumo::ui {

class DialogRecorder : public UpdateLifetime {
  public:
    // `lifetime`: the platform's (sleep hold-off), told in turn; may be null. `station`: the
    // records' station, the host name.
    DialogRecorder(records::RecordSink& sink, UpdateLifetime* lifetime, std::string station);
    // An update the window closed on ends here, when the dialog has gone: aborted.
    ~DialogRecorder() override;
    DialogRecorder(const DialogRecorder&) = delete;
    DialogRecorder& operator=(const DialogRecorder&) = delete;

    // The tool whose unit and image the records name; before the first press.
    void Attach(const LumoTool& tool) { tool_ = &tool; }

    // What the dialog does and shows, as it does it: Update pressed (before the tool is told),
    // and the boxes.
    void UpdatePressed();
    void WarningBox(std::string_view text);
    void PlainBox(std::string_view text);
    // After each device event the tool was handed: the unit leaving, and coming back, is told
    // by the tool's connection across events. Within one event another interface's removal
    // closes and reopens ours, which is no resume.
    void DeviceChanged();

    // UpdateLifetime: the start report answered, and the update's end (before its box).
    void UpdateStarted() override;
    void UpdateEnded() override;

  private:
    // The attempt written as ended, and forgotten.
    void End(std::string outcome, std::optional<std::string> reason, int exit);

    records::RecordSink& sink_;
    UpdateLifetime* lifetime_;
    std::string station_;
    const LumoTool* tool_ = nullptr;
    std::optional<records::Record> attempt_;  // from a press with a device until its end
    bool started_ = false;  // the start report was answered
    bool ended_ = false;    // the update ended; its box tells how
    bool away_ = false;     // the unit left during the update and has not come back
};

}  // namespace lumo::ui
