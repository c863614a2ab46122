#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::config {

// One permission of a plug-in's manifest: the commands it allows or denies, and an optional scope.
struct Permission {
    std::string id;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<nlohmann::json> scope_allow;  // a list of scope values
};

// The permissions a plug-in brings. "default" members are local ids or "key:id" references.
struct Manifest {
    std::string key;                        // "core:window", "dialog", ...
    std::vector<std::string> commands;      // every command the plug-in has
    std::vector<std::string> default_set;   // members of the set "default", in stored order
    std::map<std::string, Permission> permissions;
};

// A named grant for windows or web views by label.
struct Capability {
    std::string id;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<std::string> remote_origins;
    std::vector<std::string> permissions;  // "core:default", "core:window:allow-close", ...
};

// One compiled grant of one command.
struct AccessEntry {
    std::optional<std::size_t> scope;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::string remote_origin;  // set when !local

    friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct AccessTables {
    std::map<std::string, std::vector<AccessEntry>> allowed;  // "plugin:window|close" -> entries
    std::map<std::string, std::vector<AccessEntry>> denied;
    std::vector<nlohmann::json> command_scopes;
    std::map<std::string, nlohmann::json> global_scopes;  // plug-in name -> {"allow": [...], "deny": [...]}
    bool app_manifest = false;
};

const std::vector<Manifest>& manifests();
const Manifest* find_manifest(const std::string& key);
const std::vector<Capability>& capabilities();

// "core:window" -> "window", "dialog" -> "dialog".
std::string plugin_name(const std::string& manifest_key);

// Expands the capability sets into the access tables. Throws std::invalid_argument on a reference
// to a permission that does not exist.
AccessTables build_access_tables(const std::vector<Capability>& caps = capabilities());

// The tables of this build, made once.
const AccessTables& access_tables();

}  // namespace qv::config
