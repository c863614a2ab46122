#pragma once

// The dialog plug-in's file choosers: "plugin:dialog|open" and "plugin:dialog|save". The command
// body runs on a worker and waits; the chooser itself lives on the main loop and never blocks it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_registry.hpp"
#include "shell/dialog_support.hpp"
#include "shell/ipc_types.hpp"

namespace qv::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // as the page gave them: "qvd", ".qvd", "*.qvd" or "*"
};

struct FileDialogRequest {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    std::string title;
    bool multiple = false;   // open only
    bool directory = false;  // open only: choose folders instead of files
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    std::string parent;  // label of the calling window; the chooser stays above it
};

// The chosen paths, or nothing when the user cancelled.
using FileDialogAnswer = std::optional<std::vector<std::string>>;

class FileDialogPort {
  public:
    virtual ~FileDialogPort() = default;
    // Any thread. `done` runs exactly once, also when the chooser goes away without an answer.
    virtual void choose(const FileDialogRequest& request, std::function<void(FileDialogAnswer)> done) = 0;
};

// The request behind a call's arguments ({options: {...}}); throws InvalidArgs with the framework's
// texts when they have the wrong shape.
FileDialogRequest parse_file_dialog_args(FileDialogRequest::Mode mode, const Json& args, std::string_view caller);

// What the page receives: null when cancelled; otherwise a path, or a list of paths for an open
// call with `multiple`.
Json file_dialog_result(const FileDialogRequest& request, const FileDialogAnswer& answer);

// The chooser's pattern for one extension, matching either letter case ("qvd" -> "*.[qQ][vV][dD]").
std::string extension_pattern(std::string_view extension);

// Where a chooser starts for a default path: an existing folder opens as is; otherwise the path's
// folder (when it has one) and its last part as the file name.
struct StartPlace {
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> name;
};
StartPlace start_place(const std::optional<std::string>& default_path);

void register_file_dialog_commands(CommandRegistry& plugins, FileDialogPort& port);

// GTK file choosers, modal over their caller's window.
class GtkFileDialogs final : public FileDialogPort {
  public:
    // `test_answers` (automation builds only): the paths each chooser is answered with, one a line;
    // no line cancels. The chooser is announced as "[dialog] chooser shown: <title>".
    explicit GtkFileDialogs(DialogTestAnswers test_answers = {});
    ~GtkFileDialogs() override;

    void choose(const FileDialogRequest& request, std::function<void(FileDialogAnswer)> done) override;
    // Main thread, when the application ends: open choosers answer cancelled, new ones at once.
    void close_all();

    struct Open;

  private:
    DialogTestAnswers test_answers_;
    std::vector<Open*> open_;
    bool closing_ = false;
};

}  // namespace qv::shell
