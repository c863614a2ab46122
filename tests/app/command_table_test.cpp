/*
 * Checks the table of application commands and the lookups over it. `command_table()` yields the
 * descriptor rows, `find_command` matches a name exactly and returns the row's own address, and
 * each row's `find_arg` matches an argument key exactly. Each argument is turned into a "key type"
 * text through `describe`, so one vector comparison checks a whole argument list. The tests pin
 * the row count, the first and last names, the synchronous and interface flags, each row's area
 * and owning `Subsystem`, and the text `describe` gives each `ArgKind`.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::app::ArgKind;
using qv::app::ArgSpec;
using qv::app::ArgType;
using qv::app::command_table;
using qv::app::CommandDescriptor;
using qv::app::describe;
using qv::app::find_command;
using qv::app::Subsystem;

// The rows of one command as "key type" texts, so a wrong key, type, marker or order shows in full.
std::vector<std::string> arg_rows(const CommandDescriptor& c) {
    std::vector<std::string> out;
    // `describe` takes the optional flag apart from the type, so an optional argument gets its
    // trailing question mark here; `page` of `kb_list_articles`, for example, becomes "page
    // int32?".
    for (const auto& a : c.args) out.push_back(std::string(a.key) + " " + describe(a.type, a.optional));
    return out;
}

// Throws instead of returning null, so a missing command fails the running test with its name in
// the message rather than crashing on a null dereference.
const CommandDescriptor& must_find(std::string_view name) {
    const auto* c = find_command(name);
    if (c == nullptr) throw std::runtime_error("no command " + std::string(name));
    return *c;
}

TEST(CommandTable, HoldsAllCommandsWithUniqueNamesOfBoundedLength) {
    const auto table = command_table();
    // Pins the size of the table, so adding or removing a command also means changing this count
    // along with the expectations below.
    EXPECT_EQ(table.size(), 164u);
    // `insert` returns false in `.second` when the name is already in the set, which is how a
    // duplicate is caught.
    std::set<std::string_view> names;
    for (const auto& c : table) {
        EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
        // Every name must be 9 to 28 characters long, inclusive; a shorter or longer name fails
        // here.
        EXPECT_GE(c.name.size(), 9u) << c.name;
        EXPECT_LE(c.name.size(), 28u) << c.name;
    }
    // The first and last names pin the order of the rows as well as their contents.
    EXPECT_EQ(table.front().name, "kb_rebuild_indexes_stream");
    EXPECT_EQ(table.back().name, "get_system_info");
}

// Every registered name finds its own row, and only that row.
TEST(CommandTable, EveryNameFindsItsOwnDescriptor) {
    for (const auto& c : command_table()) {
        // Comparing addresses rather than names proves the lookup returns the row inside the table
        // itself, not some other row that has an equal name.
        EXPECT_EQ(find_command(c.name), &c) << c.name;
        // A copy of the name, not the table's own storage, must match too.
        const std::string copy(c.name);
        // The copy lives in other storage, so this match cannot rest on comparing pointers to the
        // table's own characters.
        EXPECT_EQ(find_command(copy), &c) << c.name;
    }
}

TEST(CommandTable, MatchingIsExactAndCaseSensitive) {
    // Each miss differs from `get_settings` in case, leading or trailing whitespace, one character
    // too few or too many, separator, an embedded NUL or emptiness, or is a prefix or an overlong
    // name. None may match, so the lookup must not trim, fold case or match prefixes.
    const std::vector<std::string> misses = {
        "Get_Settings",
        "get_settings ",
        " get_settings",
        "get_setting",
        "GET_SETTINGS",
        "get_settingsx",
        "get-settings",
        "",
        "get_settings\n",
        std::string("get_settings\0", 13),
        "kb_health_",
        "plugin:x|y",
        "kb_rebuild_indexes_stream_extra_long_name",
        "sys_expor",  // a prefix of a real name
    };
    // The quotes in the failure message make whitespace and the empty name visible.
    for (const auto& name : misses) EXPECT_EQ(find_command(name), nullptr) << "'" << name << "'";
    // ASSERT stops the test before the dereference on the next line if the real name were not
    // found.
    ASSERT_NE(find_command("get_settings"), nullptr);
    EXPECT_EQ(find_command("get_settings")->name, "get_settings");
}

TEST(CommandTable, OnlySystemInfoRunsSynchronously) {
    // The flag is compared with whether the name is `get_system_info`, so any other synchronous
    // row, or that row turned asynchronous, fails.
    for (const auto& c : command_table()) EXPECT_EQ(c.synchronous, c.name == "get_system_info") << c.name;
}

TEST(CommandTable, CommandsNoPageCallsAreMarked) {
    // The exact set of rows whose `called_by_interface` is false. Comparing whole sets catches
    // both a marked row that went unmarked and an extra marked row.
    const std::set<std::string_view> expected = {
        "kb_rebuild_indexes", "kb_delete_prompt", "kb_create_prompt",    "kb_list_prompts",
        "kb_get_feed",        "kb_health",        "batch_check_proxies", "save_image",
        "read_file_base64",   "create_article",   "get_daemon_status",   "get_system_info",
    };
    std::set<std::string_view> marked;
    for (const auto& c : command_table())
        if (!c.called_by_interface) marked.insert(c.name);
    EXPECT_EQ(marked, expected);
}

// One expected argument list: a command name and its rows in declaration order, as `arg_rows`
// prints them.
struct ArgCase {
    const char* command;
    std::vector<std::string> rows;
};

// The rows the dispatcher's argument handling depends on, plus one of each kind of type.
TEST(CommandTable, ArgumentRowsInOrder) {
    // The rows cover record inputs, optional integers of several widths, unsigned widths, bool,
    // JSON, lists of `uint64` and of text, optional text, and two commands with no arguments.
    const std::vector<ArgCase> cases = {
        {"update_settings", {"input UpdateSettingsInput"}},
        {"get_publish_records", {"status uint8?", "recordType uint8?", "size int64?", "current int64?"}},
        {"check_proxy", {"pid uint64"}},
        {"kb_list_articles", {"kbId text", "page int32?", "pageSize int32?"}},
        {"get_settings", {}},
        {"get_system_info", {}},
        {"kb_rebuild_indexes", {"newDim int32"}},
        {"kb_set_feed_enabled", {"kbId text", "feedId text", "enabled bool"}},
        {"kb_search", {"kbId text", "payload JSON"}},
        {"get_record_metric_history", {"rid int64", "range text?", "bucket text?"}},
        {"update_proxy",
         {"pid uint64", "scheme text", "host text", "port uint16", "username text?", "password text?"}},
        {"set_account_sort", {"aid uint64", "sort uint32"}},
        {"delete_accounts_in_category", {"cid uint64", "aids [uint64]"}},
        {"update_plat_set",
         {"id uint64", "name text", "description text", "platformId uint64", "setting JSON?"}},
        {"login_account", {"platformId uint64", "proxy text?", "aid uint64?"}},
        {"prepare_save_article",
         {"tempId int64?", "title text", "desc text", "files [text]", "content text", "markdown text"}},
        {"get_article_list", {"params ArticleListParams"}},
        {"update_profile", {"name text?", "avatar text?"}},
        {"open_article_editor", {"id uint64?"}},
        {"verify_code", {"code text"}},
    };
    // Comparing whole vectors checks the count and order of the arguments as well as each key and
    // type.
    for (const auto& c : cases) EXPECT_EQ(arg_rows(must_find(c.command)), c.rows) << c.command;
}

TEST(CommandTable, FingerprintTemplateTakesAnOptionalListOfRecords) {
    const auto& update = must_find("update_fingerprint_template");
    // The update form has 15 arguments. `id` is first and `customArgs` last, as the next lines
    // check.
    ASSERT_EQ(update.args.size(), 15u);
    EXPECT_EQ(arg_rows(update).front(), "id text");
    const ArgSpec* custom = update.find_arg("customArgs");
    ASSERT_NE(custom, nullptr);
    // The `true` flag makes `customArgs` a list of `CustomArg` records. Whether it may be omitted
    // is kept on the `ArgSpec`, not in the `ArgType`, so `describe` prints it as "[CustomArg]?".
    EXPECT_EQ(custom->type, (ArgType{ArgKind::Record, true, "CustomArg"}));
    EXPECT_TRUE(custom->optional);
    EXPECT_EQ(update.args.back().key, "customArgs");
    // The pointer from `find_arg` is dereferenced directly, so these lines also require both keys
    // to exist.
    EXPECT_EQ(update.find_arg("hardwareConcurrency")->type.kind, ArgKind::UInt32);
    EXPECT_EQ(update.find_arg("disableNonProxiedUdp")->type.kind, ArgKind::Bool);

    // The create form is the update form without the id.
    const auto create = arg_rows(must_find("create_fingerprint_template"));
    const auto update_rows = arg_rows(update);
    // The create rows must equal the update rows from the second one on, i.e. the 14 rows left
    // after dropping `id`, with the same keys, types and order.
    EXPECT_EQ(create, std::vector<std::string>(update_rows.begin() + 1, update_rows.end()));
}

TEST(CommandTable, ArgumentKeysAreLookedUpExactly) {
    const auto& check = must_find("check_proxy");
    // `find_arg` matches keys exactly, like `find_command`: it does no case folding, no trimming
    // and no mapping between `pageSize` and `page_size`.
    EXPECT_NE(check.find_arg("pid"), nullptr);
    EXPECT_EQ(check.find_arg("Pid"), nullptr);
    EXPECT_EQ(check.find_arg("pid "), nullptr);
    EXPECT_NE(must_find("kb_list_articles").find_arg("pageSize"), nullptr);
    EXPECT_EQ(must_find("kb_list_articles").find_arg("page_size"), nullptr);
}

TEST(CommandTable, OwnersAndAreas) {
    // Area and owner vary independently. The `user` and `sys` areas both belong to `Shell`, while
    // the `article` and `editor` areas belong to `Articles`.
    struct Owner {
        const char* command;
        const char* area;
        Subsystem owner;
    };
    const std::vector<Owner> cases = {
        {"kb_get_connection", "kb", Subsystem::KnowledgeBase},
        {"sys_import", "sys", Subsystem::Shell},
        {"start_publish", "publish", Subsystem::Publishing},
        {"update_profile", "user", Subsystem::Shell},
        {"get_dashboard", "dashboard", Subsystem::Publishing},
        {"set_user_sys", "browser", Subsystem::BrowserEnvironments},
        {"get_plat_sets", "plat_set", Subsystem::Accounts},
        {"read_file_base64", "article", Subsystem::Articles},
        {"pandoc_input", "editor", Subsystem::Articles},
        {"get_server_status", "server", Subsystem::Shell},
        {"mark_all_read", "notifications", Subsystem::Sidecars},
        {"install_pandoc", "pandoc", Subsystem::Sidecars},
        {"check_sidecar_update", "sidecar_update", Subsystem::Updates},
        {"install_update", "updater", Subsystem::Updates},
        {"test_webhook", "webhook", Subsystem::Publishing},
        {"get_system_info", "system information", Subsystem::Shell},
    };
    for (const auto& c : cases) {
        const auto& d = must_find(c.command);
        EXPECT_EQ(d.area, c.area) << c.command;
        EXPECT_EQ(d.owner, c.owner) << c.command;
    }
    // The full set of area texts; every row's area must be one of them, so a new area has to be
    // added here. Areas are free text, and one of them contains a space.
    const std::set<std::string_view> areas = {
        "kb",           "sys",           "publish",  "user",           "dashboard",
        "browser",      "fingerprint",   "proxy",    "plat_set",       "category",
        "account",      "platform",      "article",  "image_hosting",  "editor",
        "server",       "notifications", "pandoc",   "sidecar_update", "updater",
        "editor_style", "webhook",       "settings", "auth",           "system information",
    };
    // `contains` on `std::set` needs C++20.
    for (const auto& c : command_table()) EXPECT_TRUE(areas.contains(c.area)) << c.name << " " << c.area;
}

TEST(CommandTable, DescribeWritesTypesAsTheTableDoes) {
    // The optional flag of `describe` and the list flag of `ArgType` both default to false here. A
    // list wraps the name in brackets, and the optional mark follows the closing bracket. Plain
    // kinds print in lower case, while JSON and record names keep their own case.
    EXPECT_EQ(describe({ArgKind::UInt16}), "uint16");
    EXPECT_EQ(describe({ArgKind::Json}, true), "JSON?");
    EXPECT_EQ(describe({ArgKind::Text, true}), "[text]");
    EXPECT_EQ(describe({ArgKind::Record, true, "CustomArg"}, true), "[CustomArg]?");
    EXPECT_EQ(describe({ArgKind::Record, false, "LLMConfigBody"}), "LLMConfigBody");
}

}  // namespace
