/*
 * Registers the publish-setting set commands, each a daemon_command that turns its arguments into
 * one daemon request. Listing GETs one platform's sets and turns the raw entries into PlatSet
 * views; the others POST or DELETE, and their replies go through accepted. Create and update share
 * one body, while enable and default send an empty JSON object.
 */
#include "commands/plat_set.hpp"

#include "commands/forward.hpp"
#include "models/plat_set.hpp"

namespace qv::app {

namespace {

// Create and update both build their body here, so a field added for one reaches the other;
// setting is read with args.json, not as a string.
PlatSetBody body_of(const Args& args) {
    return PlatSetBody{args.get<std::string>("name"), args.get<std::string>("description"),
                       args.get<std::uint64_t>("platformId"), args.json("setting")};
}

}  // namespace

void install_plat_set_commands(CommandRegistry& registry) {
    registry.set("get_plat_sets", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        // The list route is keyed by platformId, not by a set id, so only that platform's sets
        // come back.
        const std::string route = id_route("/platSet/list/", args.get<std::uint64_t>("platformId"));
        return to_result(views_of<PlatSet>(data_or_default(daemon.get<std::vector<PlatSetRaw>>(route))));
    }));
    registry.set("create_plat_set", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return accepted(daemon.post<nlohmann::json>("/platSet/create", body_of(args)));
    }));
    registry.set("update_plat_set", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        const std::string route = id_route("/platSet/update/", args.get<std::uint64_t>("id"));
        return accepted(daemon.post<nlohmann::json>(route, body_of(args)));
    }));
    registry.set("delete_plat_set", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return accepted(daemon.del<nlohmann::json>(id_route("/platSet/delete/", args.get<std::uint64_t>("id"))));
    }));
    registry.set("toggle_plat_set_enable", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        const std::string route = id_route("/platSet/enable/", args.get<std::uint64_t>("id"));
        // The route alone names the set; the request body is an empty JSON object.
        return accepted(daemon.post<nlohmann::json>(route, nlohmann::json::object()));
    }));
    registry.set("set_plat_set_default", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        const std::string route = id_route("/platSet/default/", args.get<std::uint64_t>("id"));
        return accepted(daemon.post<nlohmann::json>(route, nlohmann::json::object()));
    }));
}

}  // namespace qv::app
