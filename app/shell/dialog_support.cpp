/*
 * Small helpers for dialogs: choosing a parent window by label, reading scripted answers from a
 * file, and printing a line when a dialog appears.
 */
#include "shell/dialog_support.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>

namespace qv::shell {

GtkWindow* dialog_parent(const std::string& label) {
    GtkWindow* found = nullptr;
    GtkWindow* active = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        // Dialogs and hidden windows are skipped. A visible window whose widget name equals the
        // label wins, otherwise the active window is used, otherwise nullptr.
        if (GTK_IS_DIALOG(w) || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
        if (label == gtk_widget_get_name(GTK_WIDGET(w))) found = w;
        if (gtk_window_is_active(w)) active = w;
    }
    g_list_free(all);
    return found != nullptr ? found : active;
}

std::vector<std::string> DialogTestAnswers::read() const {
    std::vector<std::string> out;
    if (!file_) return out;
    std::ifstream in(*file_);
    for (std::string line; std::getline(in, line);) {
        // Trailing carriage returns are stripped so that files with CRLF endings read the same,
        // and blank lines are dropped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

void announce_dialog(std::string_view what, std::string_view title) {
    std::printf("[dialog] %.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(title.size()),
                title.data());
    // The output is flushed at once so the line is not left waiting in the stdout buffer.
    std::fflush(stdout);
}

}  // namespace qv::shell
