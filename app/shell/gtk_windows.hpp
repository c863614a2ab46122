#pragma once

// The shell's windows: a GTK window with one web view each, found by label. Their state is
// touched on the main thread only; the WindowPort calls from workers hop there.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/window_port.hpp"

namespace qv::shell {

class DialogPort;
class EventBus;
class GtkWindowRegistry;

// One window and the page its web view shows.
struct View {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The IPC key only the top frame of the page learns.
    std::string key;
    std::string committed_url;
    bool local = false;
    // The document the view shows, numbered across all views; a reply made for another is dropped.
    std::uint64_t page = 0;
    GtkWindowRegistry* registry = nullptr;
};

// What the windows need of the shell around them.
struct WindowServices {
    EventBus& bus;
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    bool automation = false;
    // Opens an address with the desktop's handler (a link the page may not follow itself).
    std::function<void(const std::string& url)> open_url;
    // Main thread: a script message from the page `view` shows, with the reply WebKit waits for.
    std::function<void(const View& view, JSCValue* value, WebKitScriptMessageReply* reply)> on_message;
};

class GtkWindows : public WindowPort {
  public:
    // Main thread: the view of `label`, or the first by label; nullptr when there is none.
    virtual View* find(const std::string& label) = 0;
    virtual View* first() = 0;
    // Main thread: `label` still shows the document numbered `page`.
    virtual bool shows(const std::string& label, std::uint64_t page) = 0;
    // Main thread: the pages' alert and confirm boxes show through `dialogs`; nullptr gives them
    // back to WebKit.
    virtual void set_script_dialogs(DialogPort* dialogs) = 0;
    // Any thread but the main one: how many windows whose page holds its close hold unsaved
    // edits. A page that does not answer in time counts as holding some: nothing tells otherwise.
    virtual std::size_t with_unsaved_edits() = 0;
};

// Main thread, after the toolkit has started.
std::unique_ptr<GtkWindows> make_gtk_windows(WindowServices services);

// Main thread: web views made by the windows and not yet let go, whether or not their window is.
std::size_t live_web_views();

}  // namespace qv::shell
