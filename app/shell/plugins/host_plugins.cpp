/*
 * Registers the host's store, opener and notification commands. Each handler reads its JSON
 * arguments with Args, calls the matching service from HostPluginServices, and shapes the result
 * into a CommandResult: null on success, the failure text otherwise. URL opening is checked
 * against an allow/deny scope taken from the access tables' global "opener" entry.
 */
#include "shell/plugins/host_plugins.hpp"

#include <filesystem>
#include <memory>

#include "shell/args.hpp"
#include "text/wildcard.hpp"
#include "util/file_path.hpp"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

using StorePtr = std::shared_ptr<KvStore>;

// Every store command names its store by `path`. A store that cannot be opened is reported as
// invalid args on `path`, with the store's own failure detail as the reason.
StorePtr store_of(KvStores& stores, const char* command, const Json& args) {
    const auto path = Args(command, args).required<std::string>("path");
    auto store = stores.open(path);
    if (!store) {
        throw InvalidArgs(fmt::format("invalid args `path` for command `{}`: {}", command, store.error().detail));
    }
    return *store;
}

// Two overloads, so plain-text failures and StoreFailure both come out the same way: null on
// success, the detail text as the error.
CommandResult saved(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return Json(nullptr);
}

CommandResult saved(std::expected<void, StoreFailure> r) {
    if (!r) return std::unexpected(std::move(r.error().detail));
    return Json(nullptr);
}

void register_store(CommandRegistry& plugins, KvStores& stores) {
    // The stores are the application's own small files: their commands take the quick lane.
    const auto add = [&plugins](std::string name, CommandHandler handler) {
        plugins.add(std::move(name), std::move(handler), Lane::Quick);
    };
    // A store is named by its file in the data folder; `load` and `get_store` answer that name.
    for (const char* name : {"load", "get_store"}) {
        const std::string cmd = name;
        // cmd is copied into each handler, so error texts name the command the page actually
        // called.
        add("plugin:store|" + cmd, [&stores, cmd](const Json& args, const CallerContext&) -> CommandResult {
            return Json(store_of(stores, cmd.c_str(), args)->path().filename().string());
        });
    }
    add("plugin:store|get", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        const auto key = Args("get", args).required<std::string>("key");
        // The key is checked before the store is opened, so a missing key is reported even when
        // the path is also bad. A key that is not in the store reads as null.
        return store_of(stores, "get", args)->get(key).value_or(Json(nullptr));
    });
    add("plugin:store|has", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        const auto key = Args("has", args).required<std::string>("key");
        return Json(store_of(stores, "has", args)->has(key));
    });
    add("plugin:store|set", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        Args a("set", args);
        const auto key = a.required<std::string>("key");
        // A missing value is stored as null, not refused.
        auto value = a.optional<Json>("value").value_or(Json(nullptr));
        store_of(stores, "set", args)->set(key, std::move(value));
        return Json(nullptr);
    });
    add("plugin:store|delete", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        const auto key = Args("delete", args).required<std::string>("key");
        // The page receives whatever erase reports, converted to JSON.
        return Json(store_of(stores, "delete", args)->erase(key));
    });
    // clear and reset share one handler that empties the store and answers null.
    for (const char* name : {"clear", "reset"}) {
        const std::string cmd = name;
        add("plugin:store|" + cmd, [&stores, cmd](const Json& args, const CallerContext&) -> CommandResult {
            store_of(stores, cmd.c_str(), args)->clear();
            return Json(nullptr);
        });
    }
    add("plugin:store|keys", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        return Json(store_of(stores, "keys", args)->keys());
    });
    add("plugin:store|values", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        return Json(store_of(stores, "values", args)->values());
    });
    add("plugin:store|entries", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        Json out = Json::array();
        // Each entry goes out as a two-element [key, value] array, so the page receives a list of
        // pairs.
        for (auto& [k, v] : store_of(stores, "entries", args)->entries()) out.push_back(Json::array({k, v}));
        return out;
    });
    add("plugin:store|length", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        return Json(store_of(stores, "length", args)->length());
    });
    add("plugin:store|reload", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        // reload and save pass the store's failure text to the page through saved.
        return saved(store_of(stores, "reload", args)->reload());
    });
    add("plugin:store|save", [&stores](const Json& args, const CallerContext&) -> CommandResult {
        return saved(store_of(stores, "save", args)->save());
    });
}

void register_opener(CommandRegistry& plugins, Opener& opener, OpenerScope scope) {
    plugins.add("plugin:opener|open_url",
                [&opener, scope = std::move(scope)](const Json& args, const CallerContext&) -> CommandResult {
                    const auto url = Args("open_url", args).required<std::string>("url");
                    // The scope is checked on every call, before the opener is used, and a refused
                    // URL is named in the error.
                    if (!opener_scope_admits(scope, url)) {
                        return std::unexpected(fmt::format("Not allowed to open url {}", url));
                    }
                    return saved(opener.open_url(url));
                }, Lane::LocalWork);
    // Shows the folder that holds the item; the desktop has no common call to select the item in it.
    plugins.add("plugin:opener|reveal_item_in_dir", [&opener](const Json& args, const CallerContext&) -> CommandResult {
        const fs::path path = Args("reveal_item_in_dir", args).required<std::string>("path");
        std::error_code ec;
        // The path is refused when names_a_file rejects it or it does not exist. An error from
        // exists also counts as not existing.
        if (!names_a_file(path.native()) || !fs::exists(path, ec)) return std::unexpected("path does not exist: " + path.string());
        // A folder opens as itself and a file opens its parent folder, so /home/u/a.txt opens
        // /home/u.
        return saved(opener.open_path(fs::is_directory(path, ec) ? path : path.parent_path()));
    }, Lane::LocalWork);
}

void register_notification(CommandRegistry& plugins, Notifier& notifier) {
    plugins.add("plugin:notification|notify", [&notifier](const Json& args, const CallerContext&) -> CommandResult {
        // The page's library nests the options; a bare {title, body} is taken too.
        const Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
        Args o("notify", options);
        const auto title = o.required<std::string>("title");
        // A missing body becomes an empty text.
        const auto body = o.optional<std::string>("body").value_or("");
        return saved(notifier.notify(title, body));
    }, Lane::LocalWork);
    // The desktop's notification service asks nobody: permission is always granted.
    plugins.add("plugin:notification|is_permission_granted",
                [](const Json&, const CallerContext&) -> CommandResult { return Json(true); }, Lane::LocalWork);
    // Both permission queries answer "granted" without asking the notifier.
    for (const char* name : {"request_permission", "permission_state"}) {
        plugins.add(std::string("plugin:notification|") + name,
                    [](const Json&, const CallerContext&) -> CommandResult { return Json("granted"); },
                    Lane::LocalWork);
    }
    plugins.add("plugin:notification|check_permissions", [](const Json&, const CallerContext&) -> CommandResult {
        return Json{{"display", "granted"}};
    }, Lane::LocalWork);
}

}  // namespace

// Deny patterns are tried first and override any allow. A URL that no allow pattern matches is
// refused, so an empty scope refuses every URL. Matching ignores letter case.
bool opener_scope_admits(const OpenerScope& scope, std::string_view url) {
    for (const auto& p : scope.deny) {
        if (text::wildcard_match(p, url, text::Case::Insensitive)) return false;
    }
    for (const auto& p : scope.allow) {
        if (text::wildcard_match(p, url, text::Case::Insensitive)) return true;
    }
    return false;
}

// Without an "opener" entry the scope is empty, and every URL is refused.
OpenerScope opener_scope(const config::AccessTables& tables) {
    OpenerScope scope;
    const auto it = tables.global_scopes.find("opener");
    if (it == tables.global_scopes.end()) return scope;
    for (const char* side : {"allow", "deny"}) {
        if (!it->second.contains(side)) continue;
        // Only objects with a string "url" count; any other entry is skipped without an error.
        for (const auto& entry : it->second[side]) {
            if (entry.is_object() && entry.contains("url") && entry["url"].is_string()) {
                (std::string_view(side) == "allow" ? scope.allow : scope.deny).push_back(entry["url"].get<std::string>());
            }
        }
    }
    return scope;
}

// The opener scope is moved into its handler. The three groups add disjoint command names, so
// their order does not matter.
void register_host_plugins(CommandRegistry& plugins, HostPluginServices s) {
    register_store(plugins, s.stores);
    register_opener(plugins, s.opener, std::move(s.opener_scope));
    register_notification(plugins, s.notifier);
}

}  // namespace qv::shell
