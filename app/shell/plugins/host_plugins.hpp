#pragma once

// The store, opener and notification plug-ins as pages reach them: "plugin:store|*",
// "plugin:opener|open_url" / "reveal_item_in_dir" and "plugin:notification|notify" with its
// permission queries. The capability check has run before any of these.

#include <string>
#include <vector>

#include "config/capabilities.hpp"
#include "shell/command_registry.hpp"
#include "shell/plugins/kv_store.hpp"
#include "shell/plugins/notifier.hpp"
#include "shell/plugins/opener.hpp"

namespace qv::shell {

// The opener's address patterns ("*" any run of characters) from the global scope table.
struct OpenerScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// An address the scope lets through: it matches no deny pattern and at least one allow pattern.
bool opener_scope_admits(const OpenerScope& scope, std::string_view url);

// The opener's global scope of the built-in access tables.
OpenerScope opener_scope(const config::AccessTables& tables);

struct HostPluginServices {
    KvStores& stores;
    Opener& opener;
    OpenerScope opener_scope;
    Notifier& notifier;
};

void register_host_plugins(CommandRegistry& plugins, HostPluginServices services);

}  // namespace qv::shell
