#pragma once

// Message boxes: shown without blocking the loop, with one callback when they go away, whichever
// way the user closed them.

#include <functional>
#include <string>
#include <vector>

#include "shell/dialog_support.hpp"

namespace qv::shell {

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    Kind kind = Kind::Info;
    std::string title;
    std::string message;
    std::string button;         // the one that accepts
    std::string cancel_button = {};  // a second one that declines; none when empty
    // Label of the window the box stays above and blocks while it is open; none when empty.
    std::string parent = {};
};

class DialogPort {
  public:
    virtual ~DialogPort() = default;
    // Any thread. `on_closed` runs exactly once, with true when the accepting button was pressed
    // (the declining button, the window's close control and the application ending give false).
    virtual void show_message(const MessageDialog& dialog, std::function<void(bool accepted)> on_closed) = 0;
};

// GTK message dialogs. Automation builds may answer them for a test: each is announced on standard
// output as "[dialog] shown: <title>", then, with `test_answers`, the button whose label is the
// file's first line is pressed (no line: the window is closed); with `auto_close` alone it is
// closed shortly after.
class GtkMessageDialogs final : public DialogPort {
  public:
    struct TestOptions {
        bool auto_close = false;
        DialogTestAnswers answers;
    };
    GtkMessageDialogs();
    explicit GtkMessageDialogs(TestOptions test);
    ~GtkMessageDialogs() override;

    void show_message(const MessageDialog& dialog, std::function<void(bool accepted)> on_closed) override;
    // Main thread, when the application ends: open boxes answer false, new ones at once.
    void close_all();
    // The stored theme ("light", "dark" or "system"), read as each box opens so boxes look as the
    // windows do; without it, and for "system", the desktop's choice.
    void follow_theme(std::function<std::string()> stored_theme) { stored_theme_ = std::move(stored_theme); }

    struct Open;

  private:
    TestOptions test_;
    std::function<std::string()> stored_theme_;
    std::vector<Open*> open_;
    bool closing_ = false;
};

}  // namespace qv::shell
