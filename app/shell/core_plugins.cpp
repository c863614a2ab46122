/*
 * Registers the framework's built-in plug-in commands: event subscription and emission on the
 * event bus, operations on the window port, fixed application facts, and exit and restart through
 * the services' callbacks. The handlers capture the bus and the window port by reference, so both
 * must outlive the registry. The function callbacks are copied into the handlers. Malformed
 * arguments surface as InvalidArgs from Args, while failures the window port reports are returned
 * as the command's error text.
 */
#include "shell/core_plugins.hpp"

#include "config/app_config.hpp"
#include "shell/args.hpp"

namespace qv::shell {

namespace {

// A window operation answers null on success and passes the port's error text through unchanged.
CommandResult from(const WindowResult& r) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

// The label argument names another window; when it is missing or null, the command acts on the
// caller's own window.
std::string target_label(const Json& args, const CallerContext& caller, std::string_view command) {
    auto label = Args(command, args).optional<std::string>("label");
    return label ? *label : caller.window_label;
}

}  // namespace

void register_core_plugins(CommandRegistry& plugins, CorePluginServices s) {
    auto& bus = s.events;
    auto& windows = s.windows;

    plugins.add("plugin:event|listen", [&bus](const Json& args, const CallerContext& caller) -> CommandResult {
        Args a("listen", args);
        auto event = a.required<std::string>("event");
        auto handler = a.required<std::int64_t>("handler");
        // The name is checked before subscribing, so a rejected listen leaves the bus untouched;
        // on success the handler id is echoed back as the result.
        if (!valid_event_name(event)) {
            return std::unexpected(std::string(
                "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        }
        // The subscription is recorded under the calling webview's label, and unlisten passes that
        // same label.
        bus.listen(caller.webview_label, event, handler);
        return Json(handler);
    }, Lane::Quick);
    plugins.add("plugin:event|unlisten", [&bus](const Json& args, const CallerContext& caller) -> CommandResult {
        Args a("unlisten", args);
        bus.unlisten(caller.webview_label, a.required<std::string>("event"), a.required<std::int64_t>("eventId"));
        return Json(nullptr);
    }, Lane::Quick);
    plugins.add("plugin:event|emit", [&bus](const Json& args, const CallerContext&) -> CommandResult {
        Args a("emit", args);
        auto event = a.required<std::string>("event");
        if (!valid_event_name(event)) {
            return std::unexpected(std::string(
                "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        }
        // A missing or null payload is sent as null.
        bus.emit_all(event, a.optional<Json>("payload").value_or(Json(nullptr)));
        return Json(nullptr);
    }, Lane::Quick);
    plugins.add("plugin:event|emit_to", [&bus](const Json& args, const CallerContext&) -> CommandResult {
        Args a("emit_to", args);
        auto event = a.required<std::string>("event");
        if (!valid_event_name(event)) {
            return std::unexpected(std::string(
                "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        }
        // The target is a label, or an object carrying one.
        Json target = a.required<Json>("target");
        std::string label;
        // Both "main" and {"label":"main"} target main; any other shape is thrown as an argument
        // error.
        if (target.is_string()) {
            label = target.get<std::string>();
        } else if (target.is_object() && target.contains("label") && target["label"].is_string()) {
            label = target["label"].get<std::string>();
        } else {
            throw InvalidArgs("invalid args `target` for command `emit_to`: expected a label");
        }
        bus.emit_to(label, event, a.optional<Json>("payload").value_or(Json(nullptr)));
        return Json(nullptr);
    }, Lane::Quick);

    plugins.add("plugin:window|get_all_windows", [&windows](const Json&, const CallerContext&) -> CommandResult {
        return Json(windows.labels());
    }, Lane::LocalWork);
    using Op = WindowResult (WindowPort::*)(std::string_view);
    // Each of these operations takes only a label, so one loop registers them all with the same
    // target rule.
    const std::pair<const char*, Op> ops[] = {
        {"destroy", &WindowPort::destroy},
        {"show", &WindowPort::show},           {"hide", &WindowPort::hide},
        {"unminimize", &WindowPort::unminimize}, {"minimize", &WindowPort::minimize},
        {"set_focus", &WindowPort::set_focus},
    };
    for (const auto& [name, op] : ops) {
        plugins.add(std::string("plugin:window|") + name,
                    [&windows, op, cmd = std::string(name)](const Json& args, const CallerContext& caller) {
                        return from((windows.*op)(target_label(args, caller, cmd)));
                    }, Lane::LocalWork);
    }
    plugins.add("plugin:window|close", [&windows](const Json& args, const CallerContext& caller) -> CommandResult {
        // Unlike the other operations, close_for also receives the caller's own window label.
        return from(windows.close_for(target_label(args, caller, "close"), caller.window_label));
    }, Lane::LocalWork);
    plugins.add("plugin:window|is_visible", [&windows](const Json& args, const CallerContext& caller) -> CommandResult {
        auto v = windows.is_visible(target_label(args, caller, "is_visible"));
        if (!v) return std::unexpected(v.error());
        return Json(*v);
    }, Lane::LocalWork);
    plugins.add("plugin:webview|get_all_webviews", [&windows](const Json&, const CallerContext&) -> CommandResult {
        Json out = Json::array();
        // Each webview is reported as belonging to the window with the same label.
        for (const auto& l : windows.labels()) out.push_back({{"label", l}, {"windowLabel", l}});
        return out;
    }, Lane::LocalWork);
    plugins.add("plugin:webview|internal_toggle_devtools",
                [toggle = s.toggle_devtools](const Json&, const CallerContext& caller) -> CommandResult {
                    toggle(caller.webview_label);
                    return Json(nullptr);
                }, Lane::LocalWork);

    plugins.add("plugin:app|version", [](const Json&, const CallerContext&) -> CommandResult {
        return Json(std::string(config::kVersion));
    }, Lane::Quick);
    plugins.add("plugin:app|name", [](const Json&, const CallerContext&) -> CommandResult {
        return Json(std::string(config::kProductName));
    }, Lane::Quick);
    plugins.add("plugin:app|identifier", [](const Json&, const CallerContext&) -> CommandResult {
        return Json(std::string(config::kIdentifier));
    }, Lane::Quick);
    // Reports the same version constant as plugin:app|version.
    plugins.add("plugin:app|shell_version", [](const Json&, const CallerContext&) -> CommandResult {
        return Json(std::string(config::kVersion));
    }, Lane::Quick);

    // The shell hands out no resource handles, so there is never one to release.
    plugins.add("plugin:resources|close", [](const Json& args, const CallerContext&) -> CommandResult {
        // The rid is still read as a u32, so a missing or malformed rid fails as an argument error
        // even though nothing is closed.
        Args("close", args).required<std::uint32_t>("rid");
        return Json(nullptr);
    }, Lane::LocalWork);

    plugins.add("plugin:process|exit", [exit = s.exit](const Json& args, const CallerContext&) -> CommandResult {
        // A missing or null code exits with 0; a value outside the i32 range is an argument error.
        exit(Args("exit", args).optional<std::int32_t>("code").value_or(0));
        return Json(nullptr);
    }, Lane::LocalWork);
    plugins.add("plugin:process|restart", [restart = s.restart](const Json&, const CallerContext&) -> CommandResult {
        restart();
        return Json(nullptr);
    }, Lane::LocalWork);
}

}  // namespace qv::shell
