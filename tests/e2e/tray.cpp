/*
 * Finds a process's tray menu on the session bus the way a desktop panel does, and clicks one item
 * by its label. click_tray_item takes the unique bus names the process owns, lists the item nodes
 * under the notification-item base path for each, reads each item's Menu property, fetches that
 * menu's whole dbusmenu layout, searches it for the label and sends a "clicked" event to the id
 * found. The first item that accepts the click ends the search; otherwise the last reason recorded
 * is returned.
 */
#include "tray.hpp"

#include <gio/gio.h>

#include <ctime>
#include <vector>

namespace qv::e2e {

namespace {

GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
                   const char* method, GVariant* args, const char* reply_type) {
    // Blocks for at most 5000 ms and checks the reply against `reply_type`; any error or
    // mismatched reply gives null, with the error itself dropped. A floating `args` is consumed by
    // the call, so callers never unref it.
    return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, args,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Unique names on the session bus whose connection belongs to `pid`.
std::vector<std::string> bus_names_of(GDBusConnection* bus, pid_t pid) {
    std::vector<std::string> out;
    GVariant* names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", nullptr, "(as)");
    if (!names) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) {
        // Only unique names (leading ':') stand for one connection each; well-known names are
        // skipped so no connection is checked twice.
        if (name[0] != ':') continue;
        GVariant* owner = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        // A name that left the bus, or whose pid cannot be read, is skipped rather than failing
        // the search.
        if (!owner) continue;
        guint32 owner_pid = 0;
        g_variant_get(owner, "(u)", &owner_pid);
        g_variant_unref(owner);
        if (static_cast<pid_t>(owner_pid) == pid) out.emplace_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return out;
}

// Child node names of an object path, from its introspection data.
std::vector<std::string> child_nodes(GDBusConnection* bus, const std::string& name, const std::string& path) {
    std::vector<std::string> out;
    GVariant* xml = bus_call(bus, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (!xml) return out;
    const gchar* text = nullptr;
    g_variant_get(xml, "(&s)", &text);
    // Unparsable XML yields no children. The node paths are relative, so the caller joins each to
    // the parent path.
    if (GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, nullptr)) {
        for (GDBusNodeInfo** node = info->nodes; node && *node; ++node) out.emplace_back((*node)->path);
        g_dbus_node_info_unref(info);
    }
    g_variant_unref(xml);
    return out;
}

// The menu id of the item labelled `label` in a dbusmenu layout, or -1.
gint32 find_item(GVariant* layout, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The `@` formats hand back new references to the property dictionary and the child array,
    // released at the end.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    gint32 found = -1;
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    // The search stops at the first match, so the earliest item in depth-first pre-order wins when
    // labels repeat.
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child layout arrives boxed in a variant and is unwrapped before recursing.
        GVariant* child = g_variant_get_variant(boxed);
        found = find_item(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
}

}  // namespace

// Clicks the tray menu item labelled `label` of process `pid`: the status-notifier item's menu is
// found on the session bus and sent the "clicked" event a panel sends. Empty on success, else why not.
std::string click_tray_item(pid_t pid, const std::string& label) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return "no session bus";
    std::string why = "no status-notifier item on the bus for the application";
    for (const std::string& name : bus_names_of(bus, pid)) {
        const std::string base = "/org/ayatana/NotificationItem";
        for (const std::string& node : child_nodes(bus, name, base)) {
            GVariant* menu = bus_call(bus, name, base + "/" + node, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
            if (!menu) continue;
            GVariant* boxed = nullptr;
            g_variant_get(menu, "(v)", &boxed);
            // The menu path is copied into a std::string before the variant holding it is
            // released.
            const std::string menu_path = g_variant_get_string(boxed, nullptr);
            g_variant_unref(boxed);
            g_variant_unref(menu);
            GVariant* layout = bus_call(bus, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                        "(u(ia{sv}av))");
            if (!layout) {
                why = "the tray menu gave no layout";
                continue;
            }
            // The reply is (revision, layout); child 1 is the root item.
            GVariant* root = g_variant_get_child_value(layout, 1);
            const gint32 id = find_item(root, label);
            g_variant_unref(root);
            g_variant_unref(layout);
            if (id < 0) {
                why = "the tray menu has no item " + label;
                continue;
            }
            // The event carries an int32 0 as data and the current Unix time as its timestamp.
            GVariant* sent = bus_call(bus, name, menu_path, "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0),
                                                    static_cast<guint32>(time(nullptr))),
                                      "()");
            if (sent) {
                g_variant_unref(sent);
                // The connection reference from g_bus_get_sync is released on both the success and
                // the failure exit.
                g_object_unref(bus);
                return {};
            }
            why = "the tray menu refused the click";
        }
    }
    g_object_unref(bus);
    return why;
}

}  // namespace qv::e2e
