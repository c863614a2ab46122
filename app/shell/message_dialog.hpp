#pragma once

// A modal-free message box: shown without blocking the loop, with one callback when it goes away,
// whichever way the user closed it.

#include <functional>
#include <memory>
#include <string>

namespace qv::shell {

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    Kind kind = Kind::Info;
    std::string title;
    std::string message;
    std::string button;
};

class DialogPort {
  public:
    virtual ~DialogPort() = default;
    // Any thread; `on_closed` may run on the main thread.
    virtual void show_message(const MessageDialog& dialog, std::function<void()> on_closed) = 0;
};

// GTK message dialogs. With `auto_close` (automation builds only) each dialog is shown, announced
// on standard output as "[dialog] shown: <title>", and closed shortly after, so a test can end it.
std::unique_ptr<DialogPort> make_gtk_dialog_port(bool auto_close);

}  // namespace qv::shell
