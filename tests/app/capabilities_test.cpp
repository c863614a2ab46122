/*
 * Checks the access tables built from the capabilities and per-plugin permission manifests. It
 * covers how many commands each kind of caller is granted per manifest, the allow and deny
 * permission pair per command, and the order of a command's entries. It also checks that a
 * capability naming an unknown permission or manifest makes build_access_tables throw. The
 * AccessCheck tests then drive admitted_entries with window labels and page URLs, and test the
 * label glob and origin matchers directly. Most tests read the shared access_tables(); the build
 * test works on its own copy of capabilities().
 */
#include "config/capabilities.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "shell/acl.hpp"

namespace {

using qv::config::access_tables;
using qv::shell::CallerContext;

// Counts, per plugin, the command names in the allowed table for which the caller has at least one
// admitted entry. Names have the form "plugin:<plugin>|<command>", so substr(7, bar - 7) skips the
// seven-character prefix. For "plugin:dialog|open", bar is 13 and the slice is "dialog". Core
// plugins get "core:" prepended so the keys match manifest keys.
std::map<std::string, int> granted_per_manifest(const CallerContext& caller) {
    std::map<std::string, int> out;
    for (const auto& [name, entries] : access_tables().allowed) {
        if (qv::shell::admitted_entries(access_tables(), name, caller).empty()) continue;
        const auto bar = name.find('|');
        std::string plugin = name.substr(7, bar - 7);
        const std::set<std::string> core = {"window", "webview", "image", "menu", "tray", "app", "event", "path", "resources"};
        out[core.contains(plugin) ? "core:" + plugin : plugin]++;
    }
    return out;
}

// Main, a child window and the editor share the base counts. Main additionally gets 31 window
// commands and the autostart, process, opener, store and updater grants; the child gets 31 window
// commands; the editor gets 33. Main's total is 83 from the base plus 56, which makes 139.
TEST(Capabilities, GrantTheCountsOfEachSet) {
    const CallerContext main{"main", "main", "quorvane://localhost/index.html", true};
    const CallerContext child{"publish-window", "publish-window", "quorvane://localhost/publish-window", true};
    const CallerContext editor{"article-editor-12", "article-editor-12", "quorvane://localhost/article-editor/12", true};
    const std::map<std::string, int> base = {
        {"core:webview", 4}, {"core:image", 5},   {"core:menu", 22}, {"core:tray", 11}, {"core:app", 7},
        {"core:event", 4},   {"core:path", 8},    {"core:resources", 1}, {"dialog", 5},  {"notification", 16}};
    auto expect = base;
    expect["core:window"] = 31;
    expect["autostart"] = 3;
    expect["process"] = 2;
    expect["opener"] = 2;
    expect["store"] = 14;
    expect["updater"] = 4;
    EXPECT_EQ(granted_per_manifest(main), expect);
    auto expect_child = base;
    expect_child["core:window"] = 31;
    EXPECT_EQ(granted_per_manifest(child), expect_child);
    auto expect_editor = base;
    expect_editor["core:window"] = 33;
    EXPECT_EQ(granted_per_manifest(editor), expect_editor);

    int total_main = 0;
    for (const auto& [_, n] : granted_per_manifest(main)) total_main += n;
    EXPECT_EQ(total_main, 139);
    // The table holds 142 command names, three more than main is granted, so some commands (window
    // destroy, for one) are admitted only for other callers.
    EXPECT_EQ(access_tables().allowed.size(), 142u);
    EXPECT_TRUE(access_tables().denied.empty());
    EXPECT_TRUE(access_tables().command_scopes.empty());
    EXPECT_FALSE(access_tables().app_manifest);
}

TEST(Capabilities, ManifestsHoldAnAllowAndDenyPerCommand) {
    // Each manifest has one allow and one deny permission per command, so window's 76 commands
    // give 152 permissions. Opener carries one permission beyond that pair rule.
    ASSERT_EQ(qv::config::manifests().size(), 17u);
    EXPECT_EQ(qv::config::find_manifest("core:window")->commands.size(), 76u);
    EXPECT_EQ(qv::config::find_manifest("core:webview")->commands.size(), 18u);
    EXPECT_EQ(qv::config::find_manifest("core:window")->default_set.size(), 26u);
    const auto* window = qv::config::find_manifest("core:window");
    EXPECT_EQ(window->permissions.at("allow-set-focus").allow, std::vector<std::string>{"set_focus"});
    EXPECT_EQ(window->permissions.at("deny-close").deny, std::vector<std::string>{"close"});
    for (const auto& m : qv::config::manifests()) {
        std::size_t expected = 2 * m.commands.size() + (m.key == "opener" ? 1 : 0);
        EXPECT_EQ(m.permissions.size(), expected) << m.key;
    }
}

// dialog|open has five entries in capability order: the child window label list, then main, then a
// local entry matched by editor web view labels with no window labels, then the two loopback
// remote origins. None of them carries a scope.
TEST(Capabilities, EntriesComeInCapabilityOrderWithOneEntryPerContext) {
    const auto& all = access_tables().allowed;
    const auto& dialog = all.at("plugin:dialog|open");
    ASSERT_EQ(dialog.size(), 5u);
    EXPECT_EQ(dialog[0].windows, (std::vector<std::string>{"create-graph-text", "create-video", "edit-graph-text-*",
                                                           "edit-video-*", "publish-window", "save-article"}));
    EXPECT_EQ(dialog[1].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(dialog[2].local);
    EXPECT_EQ(dialog[2].webviews, (std::vector<std::string>{"article-editor-*", "article-editor-new"}));
    EXPECT_TRUE(dialog[2].windows.empty());
    EXPECT_FALSE(dialog[3].local);
    EXPECT_EQ(dialog[3].remote_origin, "http://localhost:*");
    EXPECT_EQ(dialog[4].remote_origin, "http://127.0.0.1:*");
    for (const auto& e : dialog) EXPECT_FALSE(e.scope.has_value());

    EXPECT_EQ(all.at("plugin:window|create").size(), 1u);
    EXPECT_EQ(all.at("plugin:window|destroy").size(), 4u);
    EXPECT_EQ(all.at("plugin:window|minimize").size(), 3u);
    EXPECT_EQ(all.at("plugin:window|set_focus").size(), 3u);
    EXPECT_EQ(all.at("plugin:store|get").size(), 1u);
    EXPECT_FALSE(all.contains("plugin:opener|open_path"));
    EXPECT_FALSE(all.contains("plugin:window|maximize"));

    // Opener is the only plugin with a global scope: four URL patterns allowed, none denied.
    const auto& opener = access_tables().global_scopes.at("opener");
    EXPECT_EQ(opener["allow"], nlohmann::json::parse(
                                   R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_EQ(opener["deny"], nlohmann::json::array());
    EXPECT_EQ(access_tables().global_scopes.size(), 1u);
}

// auto copies the capability list, so appending a bad permission leaves the shared tables
// untouched. Both an unknown permission of a known manifest and an unknown manifest throw
// invalid_argument.
TEST(Capabilities, BrokenReferencesStopTheBuild) {
    auto caps = qv::config::capabilities();
    caps[0].permissions.push_back("core:window:allow-fly");
    EXPECT_THROW(qv::config::build_access_tables(caps), std::invalid_argument);
    caps = qv::config::capabilities();
    caps[0].permissions.push_back("nothing:default");
    EXPECT_THROW(qv::config::build_access_tables(caps), std::invalid_argument);
}

struct Case {
    const char* command;
    const char* window;
    const char* url;  // empty: the app's own page
    bool allowed;
};

// Cases that show the matching rules: a trailing "*" also matches an empty tail ("edit-video-",
// "article-editor-"), labels compare case-sensitively ("Main"), and "edit-video" lacks the dash
// the glob needs. Remote pages pass only from editor web views on http loopback hosts, with or
// without a port, while https, other hosts and a loopback-prefixed host are refused.
TEST(AccessCheck, AdmitsByLabelAndOrigin) {
    const Case cases[] = {
        {"plugin:store|get", "main", "", true},
        {"plugin:store|get", "save-article", "", false},
        {"plugin:store|get", "publish-window", "", false},
        {"plugin:store|get", "article-editor-3", "", false},
        {"plugin:window|create", "main", "", true},
        {"plugin:window|create", "publish-window", "", false},
        {"plugin:window|create", "article-editor-3", "", false},
        {"plugin:window|destroy", "main", "", false},
        {"plugin:window|destroy", "save-article", "", true},
        {"plugin:window|destroy", "edit-video-42", "", true},
        {"plugin:window|destroy", "article-editor-new", "", true},
        {"plugin:window|minimize", "article-editor-", "", true},
        {"plugin:window|minimize", "create-video", "", false},
        {"plugin:window|set_focus", "main", "", false},
        {"plugin:window|maximize", "main", "", false},
        {"plugin:webview|set_webview_zoom", "article-editor-1", "", false},
        {"plugin:dialog|open", "edit-video-", "", true},
        {"plugin:dialog|open", "edit-video", "", false},
        {"plugin:dialog|open", "Main", "", false},
        {"plugin:dialog|open", "stranger", "", false},
        {"plugin:process|restart", "main", "", true},
        {"plugin:process|restart", "article-editor-new", "", false},
        {"plugin:autostart|is_enabled", "create-video", "", false},
        {"plugin:app|set_app_theme", "main", "", false},
        {"plugin:app|version", "save-article", "", true},
        {"plugin:path|join", "edit-video-7", "", true},
        {"plugin:opener|open_path", "main", "", false},
        {"plugin:updater|check", "main", "", true},
        {"plugin:updater|check", "publish-window", "", false},
        // Remote pages: only the editor web views, only the two loopback origins, any port and path.
        {"plugin:event|listen", "article-editor-new", "http://127.0.0.1:5173/a/b?c#d", true},
        {"plugin:event|listen", "article-editor-8", "http://localhost:80/", true},
        {"plugin:event|listen", "article-editor-8", "http://localhost/", true},
        {"plugin:notification|notify", "article-editor-8", "https://127.0.0.1:5173/", false},
        {"plugin:notification|notify", "article-editor-8", "http://192.168.1.2:80/", false},
        {"plugin:notification|notify", "article-editor-8", "http://127.0.0.1.evil.com:80/", false},
        {"plugin:image|from_path", "publish-window", "http://127.0.0.1:9000/", false},
        {"plugin:image|from_path", "main", "http://127.0.0.1:9000/", false},
        {"plugin:image|from_path", "article-editor-5", "http://127.0.0.1:9000/", true},
        {"plugin:nothing|at_all", "main", "", false},
    };
    for (const auto& c : cases) {
        const bool local = std::string(c.url).empty();
        // The label fills both label slots of the caller, and a local caller is given the app's
        // own scheme URL instead of an http origin.
        const CallerContext caller{c.window, c.window, local ? "quorvane://localhost/" : c.url, local};
        EXPECT_EQ(!qv::shell::admitted_entries(access_tables(), c.command, caller).empty(), c.allowed)
            << c.command << " from " << c.window << " " << c.url;
    }
}

// "*" matches any run of characters, including none, and a label must match as a whole, so "main"
// does not match "main2". An origin pattern fixes scheme and host: a user-info prefix before
// another host, or a different scheme with the same host, does not match.
TEST(AccessCheck, GlobsAndOrigins) {
    EXPECT_TRUE(qv::shell::label_matches("edit-video-*", "edit-video-"));
    EXPECT_TRUE(qv::shell::label_matches("a*b*c", "aXXbYYc"));
    EXPECT_FALSE(qv::shell::label_matches("a*b*c", "aXXbYY"));
    EXPECT_FALSE(qv::shell::label_matches("main", "main2"));
    EXPECT_TRUE(qv::shell::origin_matches("http://127.0.0.1:*", "http://127.0.0.1:1/x"));
    EXPECT_FALSE(qv::shell::origin_matches("http://127.0.0.1:*", "http://user@evil.com:1/"));
    EXPECT_FALSE(qv::shell::origin_matches("http://localhost:*", "quorvane://localhost/"));
}

}  // namespace
