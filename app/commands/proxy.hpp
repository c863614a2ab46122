#pragma once

#include <optional>
#include <string>
#include <string_view>

// The proxy-pool commands: thin forwarders to the automation daemon, which stores the pool, runs the
// checks and reads or writes the import and export files itself.
namespace qv::app {

class CommandRegistry;

// "/proxy/list", with the keyword (percent-encoded, untrimmed, left out when empty) and the health
// filter ("available" -> true, "unavailable" -> false, anything else left out), in that order.
std::string proxy_list_path(const std::optional<std::string>& keyword, const std::optional<std::string>& health);

// "/proxy/export?path=" with the path percent-encoded, so "#", "&" or "+" in a file name cannot cut
// or split the query.
std::string proxy_export_path(std::string_view path);

// Registers the eight commands of the pool: list, create, update, delete, check, whole-pool check,
// import and export.
void install_proxy_commands(CommandRegistry& registry);

}  // namespace qv::app
