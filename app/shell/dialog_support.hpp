#pragma once

// What the native dialogs share: finding the window a dialog belongs to, and the answers a test
// gives them in automation builds.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace qv::shell {

// Main thread. The visible window labelled `label`, or else the active one; nullptr when neither.
GtkWindow* dialog_parent(const std::string& label);

// Automation builds only: a file, named before the application starts, that a test rewrites before
// each dialog it expects. It is read when a dialog shows; every non-empty line is one item of the
// answer (the paths a chooser takes, the label of the button a message dialog is answered with).
// The dialog is still shown, and announced on standard output.
class DialogTestAnswers {
  public:
    DialogTestAnswers() = default;
    explicit DialogTestAnswers(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

    bool active() const { return file_.has_value(); }
    std::vector<std::string> read() const;

  private:
    std::optional<std::filesystem::path> file_;
};

// "[dialog] <what>: <title>" as one line on standard output, for a test that waits for a dialog.
void announce_dialog(std::string_view what, std::string_view title);

}  // namespace qv::shell
