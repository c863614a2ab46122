/*
 * Shows GTK message boxes from the main loop and reports each one's outcome once. Each box gets a
 * heap Open record, listed in its owner while unanswered; the response and destroy signals both
 * end in answer, which marks it answered, leaves the list and runs the callback, and the record is
 * freed when the destroy handler is dropped. In test mode a timeout presses a button or closes the
 * box; close_all answers every open box false and marks the owner closing so later boxes answer at
 * once.
 */
#include "shell/message_dialog.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "shell/main_thread.hpp"

namespace qv::shell {

struct GtkMessageDialogs::Open {
    GtkMessageDialogs* owner = nullptr;
    GtkWidget* dialog = nullptr;
    std::function<void(bool)> done;
    bool answered = false;
    guint test_source = 0;

    void answer(bool accepted) {
        // A response is followed by the destroy it causes; this flag keeps the callback to one
        // call.
        if (answered) return;
        answered = true;
        std::erase(owner->open_, this);
        if (done) done(accepted);
    }
};

namespace {

using Open = GtkMessageDialogs::Open;

GtkMessageType message_type(MessageDialog::Kind kind) {
    switch (kind) {
        case MessageDialog::Kind::Warning: return GTK_MESSAGE_WARNING;
        case MessageDialog::Kind::Error: return GTK_MESSAGE_ERROR;
        case MessageDialog::Kind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<Open*>(data)->answer(response == GTK_RESPONSE_OK);
    // Every response, the window's close control included, destroys the box; only GTK_RESPONSE_OK
    // counts as accepted.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Gone some other way (its parent closed, the application ending): not accepted.
void on_destroy(GtkWidget*, gpointer data) {
    auto* open = static_cast<Open*>(data);
    // A pending test timeout is removed so it never touches a destroyed dialog.
    if (open->test_source != 0) {
        g_source_remove(open->test_source);
        open->test_source = 0;
    }
    open->answer(false);
}

void free_open(gpointer data, GClosure*) { delete static_cast<Open*>(data); }

struct TestPress {
    Open* open;
    std::string label;  // empty: close the window
};

// Presses the named button as a user would, or closes the window when there is no name or no
// such button.
gboolean test_press(gpointer data) {
    auto* press = static_cast<TestPress*>(data);
    Open* open = press->open;
    open->test_source = 0;
    GtkWidget* button = nullptr;
    // Only the OK and Cancel buttons are compared with the wanted label; an empty label matches
    // neither.
    for (const gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
        GtkWidget* w = gtk_dialog_get_widget_for_response(GTK_DIALOG(open->dialog), response);
        if (w != nullptr && !press->label.empty() && press->label == gtk_button_get_label(GTK_BUTTON(w))) button = w;
    }
    if (button == nullptr && !press->label.empty()) {
        announce_dialog("no button " + press->label, gtk_window_get_title(GTK_WINDOW(open->dialog)));
    }
    if (button != nullptr) {
        gtk_button_clicked(GTK_BUTTON(button));
    } else {
        gtk_window_close(GTK_WINDOW(open->dialog));
    }
    return G_SOURCE_REMOVE;
}

// The toolkit's dark variant for "dark", its light one for "light", the desktop's own otherwise.
// The choice is the application's, so the web views, which take their scheme from it, agree.
void apply_theme(const std::string& theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    // The desktop's preference is read once, on the first call and before this function has set
    // it, so "system" later restores the desktop's value rather than the last forced one.
    static const gboolean desktop = [settings] {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark;
    }();
    const gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : desktop;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace

GtkMessageDialogs::GtkMessageDialogs() = default;

GtkMessageDialogs::GtkMessageDialogs(TestOptions test) : test_(std::move(test)) {}

GtkMessageDialogs::~GtkMessageDialogs() { close_all(); }

void GtkMessageDialogs::close_all() {
    closing_ = true;
    while (!open_.empty()) {
        // answer removes o from open_, so the loop advances; the destroy that follows finds it
        // answered and frees it.
        Open* o = open_.front();
        o->answer(false);
        gtk_widget_destroy(o->dialog);
    }
}

void GtkMessageDialogs::show_message(const MessageDialog& dialog, std::function<void(bool)> on_closed) {
    post([this, dialog, on_closed = std::move(on_closed)]() mutable {
        // Checked when the posted work runs on the main thread, so a box asked for before
        // close_all but run after it still answers false.
        if (closing_) {
            on_closed(false);
            return;
        }
        if (stored_theme_) apply_theme(stored_theme_());
        GtkWindow* parent = dialog.parent.empty() ? nullptr : dialog_parent(dialog.parent);
        GtkWidget* widget = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   message_type(dialog.kind), GTK_BUTTONS_NONE, "%s",
                                                   dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        if (!dialog.cancel_button.empty()) {
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_button.c_str(), GTK_RESPONSE_CANCEL);
        }
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.button.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);

        auto* open = new Open{this, widget, std::move(on_closed)};
        open_.push_back(open);
        g_signal_connect(widget, "response", G_CALLBACK(on_response), open);
        // free_open runs when this handler is dropped with the widget, after on_destroy has run,
        // so the Open outlives both signals.
        g_signal_connect_data(widget, "destroy", G_CALLBACK(on_destroy), open, free_open, GConnectFlags{});
        gtk_widget_show_all(widget);

        if (test_.answers.active() || test_.auto_close) {
            announce_dialog("shown", dialog.title);
            auto lines = test_.answers.read();
            auto* press = new TestPress{open, lines.empty() ? std::string() : lines.front()};
            // An answer file in use presses after 100 ms, auto_close alone after 300 ms; the
            // TestPress is deleted when the source goes.
            open->test_source = g_timeout_add_full(G_PRIORITY_DEFAULT, test_.answers.active() ? 100 : 300, test_press,
                                                   press, [](gpointer p) { delete static_cast<TestPress*>(p); });
        }
    });
}

}  // namespace qv::shell
