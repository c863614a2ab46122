/*
 * Shows one status-notifier icon per process through the appindicator library and keeps its GTK
 * menu in step with the controller. create_tray writes the icon picture to a folder, creates the
 * indicator from that folder, builds the first menu and points the controller's menu hook at a
 * rebuild. Every later menu list reaches set_menu on the default main context. The file-wide
 * g_tray holds the indicator, the current menu and the controller, and on_item_activate forwards a
 * clicked item's id through it.
 */
#include "shell/plugins/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace qv::shell {

namespace {

struct TrayIcon {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    TrayController* controller = nullptr;
};

TrayIcon* g_tray = nullptr;  // managed for the process's lifetime; main thread only

// The id is the string build_menu attached to the item; items that open a submenu get no handler,
// so only leaf items reach the controller.
void on_item_activate(GtkMenuItem* item, gpointer) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-item-id"));
    if (g_tray != nullptr && id != nullptr) g_tray->controller->handle_menu_event(id);
}

// Builds the menu recursively; each non-separator item carries its id as object data that is freed
// with the widget. `toggle` is passed down into submenus, so it ends at the last item with id
// "toggle" in depth-first order, or stays as it was when there is none.
GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, GtkWidget** toggle) {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& item : items) {
        GtkWidget* w = nullptr;
        if (item.separator()) {
            w = gtk_separator_menu_item_new();
        } else {
            w = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(w), "qv-item-id", g_strdup(item.id.c_str()), g_free);
            if (item.children.empty()) {
                g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), nullptr);
            } else {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(item.children, toggle));
            }
            if (item.id == "toggle" && toggle != nullptr) *toggle = w;
        }
        gtk_widget_show(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    return menu;
}

void set_menu(const std::vector<TrayMenuItem>& items) {
    if (g_tray == nullptr) return;
    GtkWidget* toggle = nullptr;
    GtkWidget* menu = build_menu(items, &toggle);
    // gtk_menu_new returns a floating reference; sinking it gives g_tray a reference of its own,
    // which is dropped when the next menu replaces this one.
    g_object_ref_sink(menu);
    app_indicator_set_menu(g_tray->indicator, GTK_MENU(menu));
    if (toggle != nullptr) app_indicator_set_secondary_activate_target(g_tray->indicator, toggle);
    // The old menu is released only after the indicator has been given the new one.
    if (g_tray->menu != nullptr) g_object_unref(g_tray->menu);
    g_tray->menu = menu;
}

// The indicator takes icons by name from a folder, so the picture is written out once.
std::expected<std::filesystem::path, std::string> write_icon_file(std::optional<std::filesystem::path> folder) {
    const auto& px = tray_icon_pixels();
    std::filesystem::path dir = folder ? *folder
                                       : std::filesystem::path(g_get_user_runtime_dir()) /
                                             ("quorvane-tray-" + std::to_string(getuid()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("tray icon folder: " + ec.message());
    // The pixels are wrapped in place as 8-bit RGBA with no destroy function, so nothing is freed
    // with the pixbuf; with N pixels per side each row is 4N bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize,
                                                 kTrayIconSize, kTrayIconSize * 4, nullptr, nullptr);
    GError* error = nullptr;
    // The file's stem matches the icon name create_tray gives the indicator, which looks that name
    // up in the returned folder.
    const std::filesystem::path file = dir / "quorvane-tray.png";
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error != nullptr ? error->message : "cannot write the tray icon";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    return dir;
}

}  // namespace

bool tray_created() { return g_tray != nullptr; }

std::vector<std::string> tray_menu_texts() {
    std::vector<std::string> texts;
    if (g_tray == nullptr || g_tray->menu == nullptr) return texts;
    GList* children = gtk_container_get_children(GTK_CONTAINER(g_tray->menu));
    for (GList* l = children; l != nullptr; l = l->next) {
        // Separators have no label and report ""; so does an item whose label is null.
        const gchar* label = GTK_IS_SEPARATOR_MENU_ITEM(l->data) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
        texts.emplace_back(label != nullptr ? label : "");
    }
    g_list_free(children);
    return texts;
}

std::expected<void, std::string> create_tray(TrayController& controller, WindowPort& windows,
                                             std::optional<std::filesystem::path> icon_dir) {
    // A second call returns before any work, so it neither rewrites the picture nor replaces the
    // hook. Every failure below returns before g_tray is set, so the call can be tried again.
    if (g_tray != nullptr) return {};
    const std::vector<TrayMenuItem> items = build_tray_menu(windows);
    auto dir = write_icon_file(std::move(icon_dir));
    if (!dir) return std::unexpected(dir.error());
    AppIndicator* indicator = app_indicator_new_with_path(std::string(kTrayId).c_str(), "quorvane-tray",
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          dir->c_str());
    if (indicator == nullptr) return std::unexpected(std::string("cannot create the tray icon"));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // This TrayIcon is never deleted; set_menu attaches its menu just below.
    g_tray = new TrayIcon{indicator, nullptr, &controller};
    set_menu(items);
    // A rebuild may be asked for from a worker (a window command); GTK is touched on the main loop only.
    controller.set_menu_hook([](const std::vector<TrayMenuItem>& menu) {
        // The list is copied to the heap because the caller's reference may be gone when the main
        // loop runs the rebuild; the destroy callback frees the copy after the one-shot call.
        auto* copy = new std::vector<TrayMenuItem>(menu);
        // A null context means the global default main context: the function runs at once if this
        // thread already owns that context, and is otherwise queued for the main loop.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                set_menu(*static_cast<std::vector<TrayMenuItem>*>(data));
                return G_SOURCE_REMOVE;
            },
            copy, +[](gpointer data) { delete static_cast<std::vector<TrayMenuItem>*>(data); });
    });
    return {};
}

}  // namespace qv::shell
