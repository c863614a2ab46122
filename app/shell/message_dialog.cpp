#include "shell/message_dialog.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <utility>

#include "shell/main_thread.hpp"

namespace qv::shell {

namespace {

struct Pending {
    std::function<void()> on_closed;
    bool done = false;
};

GtkMessageType message_type(MessageDialog::Kind kind) {
    switch (kind) {
        case MessageDialog::Kind::Warning: return GTK_MESSAGE_WARNING;
        case MessageDialog::Kind::Error: return GTK_MESSAGE_ERROR;
        case MessageDialog::Kind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

// The button and the window's close control both end here; the callback runs once.
void on_response(GtkDialog* dialog, gint, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (!pending->done) {
        pending->done = true;
        if (pending->on_closed) pending->on_closed();
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

class GtkDialogPort final : public DialogPort {
  public:
    explicit GtkDialogPort(bool auto_close) : auto_close_(auto_close) {}

    void show_message(const MessageDialog& dialog, std::function<void()> on_closed) override {
        post([dialog, on_closed = std::move(on_closed), auto_close = auto_close_]() mutable {
            GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind),
                                                       GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
            gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.button.c_str(), GTK_RESPONSE_OK);
            g_signal_connect_data(widget, "response", G_CALLBACK(on_response), new Pending{std::move(on_closed)},
                                  free_pending, GConnectFlags{});
            gtk_widget_show_all(widget);
            if (auto_close) {
                std::printf("[dialog] shown: %s\n", dialog.title.c_str());
                std::fflush(stdout);
                g_timeout_add(
                    300,
                    [](gpointer w) -> gboolean {
                        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
                        return G_SOURCE_REMOVE;
                    },
                    widget);
            }
        });
    }

  private:
    bool auto_close_;
};

}  // namespace

std::unique_ptr<DialogPort> make_gtk_dialog_port(bool auto_close) {
    return std::make_unique<GtkDialogPort>(auto_close);
}

}  // namespace qv::shell
