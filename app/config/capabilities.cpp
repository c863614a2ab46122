/*
 * Builds the fixed permission manifests of each plug-in and the three capabilities of the app's
 * windows, then compiles them into access tables that map "plugin:<name>|<command>" to the
 * contexts granted or denied that command. A manifest holds one allow and one deny permission per
 * command, plus a "default" set whose members are either local ids or "key:id" references into
 * other manifests; expand follows these references recursively. build_access_tables walks the
 * capabilities in id order and resolves each reference through split_ref and expand. For every
 * granted command it appends one entry per context. Permissions that carry only a scope go into
 * per-plug-in global scopes instead.
 */
#include "config/capabilities.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace qv::config {

namespace {

// Permission ids use dashes where command names use underscores: "is_enabled" gives the id
// "allow-is-enabled", while the permission itself still lists the command "is_enabled".
std::string dashed(std::string s) {
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// Every command gets "allow-x" and "deny-x"; `defaults` lists the commands of the set "default" by
// command name (the set holds their allow permissions in this order).
Manifest manifest(std::string key, std::vector<std::string> commands, const std::vector<std::string>& defaults) {
    Manifest m;
    m.key = std::move(key);
    m.commands = std::move(commands);
    // Each command gets a pair of permissions keyed by id. Because emplace keeps an id that
    // already exists, a command listed twice still yields only one pair.
    for (const auto& c : m.commands) {
        m.permissions.emplace("allow-" + dashed(c), Permission{"allow-" + dashed(c), {c}, {}, std::nullopt});
        m.permissions.emplace("deny-" + dashed(c), Permission{"deny-" + dashed(c), {}, {c}, std::nullopt});
    }
    // The default set stores permission ids, not command names, in the order of `defaults`; for
    // autostart it is allow-enable, allow-disable, allow-is-enabled.
    for (const auto& c : defaults) m.default_set.push_back("allow-" + dashed(c));
    return m;
}

std::vector<Manifest> make_manifests() {
    std::vector<Manifest> all;
    all.push_back(manifest("autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}));

    // "core" has no commands or permissions of its own, and its default set only references the
    // core:* defaults. So "core:default" expands in two steps, for example core →
    // core:path:default → allow-resolve-directory and the other path permissions.
    Manifest core;
    core.key = "core";
    core.default_set = {"core:path:default",  "core:event:default",     "core:window:default",
                        "core:webview:default", "core:app:default",     "core:image:default",
                        "core:resources:default", "core:menu:default", "core:tray:default"};
    all.push_back(std::move(core));

    all.push_back(manifest("core:app",
                           {"app_hide", "app_show", "bundle_type", "default_window_icon",
                            "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                            "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                            "shell_version", "version"},
                           {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                            "remove_listener"}));
    all.push_back(manifest("core:event", {"emit", "emit_to", "listen", "unlisten"},
                           {"listen", "unlisten", "emit", "emit_to"}));
    all.push_back(manifest("core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
                           {"new", "from_bytes", "from_path", "rgba", "size"}));
    const std::vector<std::string> menu_defaults = {
        "new",         "append",          "prepend",           "insert",
        "remove",      "remove_at",       "items",             "get",
        "popup",       "create_default",  "set_as_app_menu",   "set_as_window_menu",
        "text",        "set_text",        "is_enabled",        "set_enabled",
        "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"};
    // One list serves as both the commands and the default set, so "core:menu:default" allows
    // every menu command; the tray manifest below is built the same way.
    all.push_back(manifest("core:menu", menu_defaults, menu_defaults));
    all.push_back(manifest("core:path",
                           {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                            "resolve_directory"},
                           {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                            "is_absolute"}));
    all.push_back(manifest("core:resources", {"close"}, {"close"}));
    const std::vector<std::string> tray_defaults = {
        "new",       "get_by_id",        "remove_by_id",         "set_icon", "set_menu", "set_tooltip",
        "set_title", "set_visible",      "set_temp_dir_path",    "set_icon_as_template",
        "set_show_menu_on_left_click"};
    all.push_back(manifest("core:tray", tray_defaults, tray_defaults));
    // Only four web-view commands are in the default set; any other web-view command is granted
    // only by naming its allow permission directly.
    all.push_back(manifest("core:webview",
                           {"clear_all_browsing_data", "create_webview", "create_webview_window",
                            "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
                            "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                            "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                            "webview_hide", "webview_position", "webview_show", "webview_size"},
                           {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
    all.push_back(manifest(
        "core:window",
        {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
         "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
         "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
         "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
         "request_user_attention", "scale_factor", "set_always_on_bottom", "set_always_on_top",
         "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
         "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
         "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
         "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
         "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
         "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
         "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
         "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
        {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
         "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
         "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
         "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
         "theme", "is_always_on_top", "internal_toggle_maximize"}));
    all.push_back(manifest("dialog", {"ask", "confirm", "message", "open", "save"},
                           {"ask", "confirm", "message", "save", "open"}));
    all.push_back(manifest(
        "notification",
        {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
         "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
         "register_listener", "remove_active", "request_permission", "show"},
        {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
         "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
         "list_channels", "delete_channel", "create_channel", "permission_state"}));

    // The default set allows open_url and reveal_item_in_dir but not open_path, and the scope-only
    // permission is appended to it below.
    Manifest opener = manifest("opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"});
    // This permission allows and denies no command and carries only four URL patterns.
    // build_access_tables therefore turns it into the opener's global scope rather than into
    // command entries.
    opener.permissions.emplace(
        "allow-default-urls",
        Permission{"allow-default-urls", {}, {},
                   nlohmann::json::array({{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                          {{"url", "https://*"}}})});
    opener.default_set.push_back("allow-default-urls");
    all.push_back(std::move(opener));

    all.push_back(manifest("process", {"exit", "restart"}, {"exit", "restart"}));
    all.push_back(manifest("store",
                           {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                            "reload", "reset", "save", "set", "values"},
                           {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
                            "entries", "length", "reload", "save"}));
    all.push_back(manifest("updater", {"check", "download", "download_and_install", "install"},
                           {"check", "download", "install", "download_and_install"}));
    return all;
}

std::vector<Capability> make_capabilities() {
    // Every capability gets "core:default" first, then these four window permissions, then its own
    // extras, then its plug-in defaults. The main capability, for example, gets core:default, the
    // four, allow-create and seven plug-in defaults.
    const std::vector<std::string> window_common = {"core:window:allow-close", "core:window:allow-hide",
                                                    "core:window:allow-show", "core:window:allow-unminimize"};
    auto with = [&](std::vector<std::string> extra, std::vector<std::string> tail) {
        std::vector<std::string> p = {"core:default"};
        p.insert(p.end(), window_common.begin(), window_common.end());
        p.insert(p.end(), extra.begin(), extra.end());
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    // Only this capability names the opener, store, updater, autostart and process defaults.
    Capability main_cap{"default", {"main"}, {}, true, {},
                        with({"core:window:allow-create"},
                             {"dialog:default", "notification:default", "opener:default", "store:default",
                              "updater:default", "autostart:default", "process:default"})};
    Capability child{"child-windows",
                     {"create-graph-text", "create-video", "edit-graph-text-*", "edit-video-*", "publish-window",
                      "save-article"},
                     {},
                     true,
                     {},
                     with({"core:window:allow-destroy"}, {"dialog:default", "notification:default"})};
    Capability editor{"webview-editor",
                      {},
                      {"article-editor-*", "article-editor-new"},
                      true,
                      {"http://localhost:*", "http://127.0.0.1:*"},
                      with({"core:window:allow-destroy", "core:window:allow-minimize", "core:window:allow-set-focus"},
                           {"dialog:default", "notification:default"})};
    return {std::move(main_cap), std::move(child), std::move(editor)};
}

// A reference "key:id" splits at its last colon; the id is local to the manifest named by the key.
std::pair<std::string, std::string> split_ref(const std::string& ref) {
    // Splitting at the last colon keeps multi-part keys whole: "core:window:allow-close" gives
    // ("core:window", "allow-close") and "core:default" gives ("core", "default").
    const auto colon = ref.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("permission reference without a manifest: " + ref);
    return {ref.substr(0, colon), ref.substr(colon + 1)};
}

void expand(const std::string& key, const std::string& id, std::vector<std::pair<std::string, const Permission*>>& out,
            int depth) {
    // Stops a set that leads back to itself from recursing without end. The manifests here reach
    // permissions at depth two: core:default at 0, core:path:default at 1, a permission at 2.
    if (depth > 8) throw std::invalid_argument("permission sets nest too deep: " + key + ":" + id);
    const Manifest* m = find_manifest(key);
    if (m == nullptr) throw std::invalid_argument("no permission manifest " + key);
    // "default" names the set, not a permission. A member with a colon is a full reference into
    // any manifest; a member without one is an id local to this manifest.
    if (id == "default") {
        for (const auto& member : m->default_set) {
            if (member.find(':') != std::string::npos) {
                auto [k, i] = split_ref(member);
                expand(k, i, out, depth + 1);
            } else {
                expand(key, member, out, depth + 1);
            }
        }
        return;
    }
    auto it = m->permissions.find(id);
    if (it == m->permissions.end()) throw std::invalid_argument("no permission " + key + ":" + id);
    // The stored pointer points into the vector returned by manifests(), which is never modified
    // after it is built, so the pointer stays valid.
    out.emplace_back(key, &it->second);
}

}  // namespace

const std::vector<Manifest>& manifests() {
    // A function-local static is built on the first call (the language makes its initialisation
    // thread-safe) and is never modified, so references into it stay valid.
    static const std::vector<Manifest> all = make_manifests();
    return all;
}

const Manifest* find_manifest(const std::string& key) {
    // A linear search that returns the first manifest whose key matches, or nullptr for an unknown
    // key; expand turns nullptr into std::invalid_argument.
    for (const auto& m : manifests()) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

const std::vector<Capability>& capabilities() {
    static const std::vector<Capability> all = make_capabilities();
    return all;
}

std::string plugin_name(const std::string& manifest_key) {
    constexpr std::string_view core = "core:";
    // Only the exact prefix "core:" is stripped, so the bare key "core" stays "core".
    if (manifest_key.starts_with(core)) return manifest_key.substr(core.size());
    return manifest_key;
}

AccessTables build_access_tables(const std::vector<Capability>& caps) {
    std::vector<const Capability*> ordered;
    for (const auto& c : caps) ordered.push_back(&c);
    // Sorting by id fixes the order of entries in each command's list whatever the input order;
    // the default capabilities come out as child-windows, default, webview-editor.
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->id < b->id; });

    AccessTables tables;
    std::set<std::pair<std::string, std::string>> scoped_seen;
    for (const Capability* cap : ordered) {
        std::vector<std::pair<std::string, const Permission*>> perms;
        for (const auto& ref : cap->permissions) {
            auto [key, id] = split_ref(ref);
            // All references of a capability are expanded before its entries are written. A bad
            // reference throws std::invalid_argument, and the local tables are then discarded, so
            // no partial result escapes.
            expand(key, id, perms, 0);
        }
        std::vector<AccessEntry> contexts;
        // One context for each way the capability reaches a page: a local one when `local` is set,
        // plus one per remote origin. Every command the capability grants receives all of them,
        // and scope stays unset.
        if (cap->local) contexts.push_back(AccessEntry{std::nullopt, cap->windows, cap->webviews, true, {}});
        for (const auto& origin : cap->remote_origins) {
            contexts.push_back(AccessEntry{std::nullopt, cap->windows, cap->webviews, false, origin});
        }
        // A set may reach one command twice; the capability still grants it once.
        std::set<std::string> allowed_here, denied_here;
        for (const auto& [key, perm] : perms) {
            const std::string plugin = plugin_name(key);
            for (const auto& cmd : perm->allow) {
                const std::string name = "plugin:" + plugin + "|" + cmd;
                // Duplicates are dropped only within one capability, so entries from different
                // capabilities pile up. "plugin:window|close" comes only from the shared window
                // permissions and ends with five entries: one each for child-windows and default,
                // and three for webview-editor.
                if (!allowed_here.insert(name).second) continue;
                auto& list = tables.allowed[name];
                list.insert(list.end(), contexts.begin(), contexts.end());
            }
            for (const auto& cmd : perm->deny) {
                const std::string name = "plugin:" + plugin + "|" + cmd;
                if (!denied_here.insert(name).second) continue;
                auto& list = tables.denied[name];
                list.insert(list.end(), contexts.begin(), contexts.end());
            }
            // scoped_seen spans all capabilities, so a scope permission reached from several
            // capabilities adds its values only once. The "deny" array is only created here, never
            // filled.
            if (perm->scope_allow && perm->allow.empty() && perm->deny.empty() &&
                scoped_seen.emplace(plugin, perm->id).second) {
                auto& scope = tables.global_scopes[plugin];
                if (scope.is_null()) scope = {{"allow", nlohmann::json::array()}, {"deny", nlohmann::json::array()}};
                for (const auto& v : *perm->scope_allow) scope["allow"].push_back(v);
            }
        }
    }
    return tables;
}

const AccessTables& access_tables() {
    // Built on the first call from the default capability list. If building throws, the exception
    // reaches that caller and the next call tries again, as with any static local.
    static const AccessTables tables = build_access_tables();
    return tables;
}

}  // namespace qv::config
