/*
 * Registers test-only commands that let automated tests drive the real application. They echo the
 * caller's context, fail with a chosen text, sleep, emit events natively, list live web views and
 * open windows. Most run on Lane::LocalWork; the two added with add_synchronous report whether
 * they ran on the main thread or list the live web views.
 */
#include "shell/testing/automation_commands.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "shell/args.hpp"
#include "shell/gtk_windows.hpp"
#include "shell/main_thread.hpp"

namespace qv::shell::testing {

// `events` and `windows` are captured by reference, so both must outlive the registry's use of
// these commands.
void register_automation_commands(CommandRegistry& commands, EventSink& events, WindowPort& windows) {
    // Returns the arguments and the caller's context as received, plus whether the handler ran on
    // the main thread, so a test can see how a command was dispatched.
    commands.add("qv_test_echo", [](const Json& args, const CallerContext& caller) -> CommandResult {
        return Json{{"args", args},
                    {"window", caller.window_label},
                    {"webview", caller.webview_label},
                    {"url", caller.url},
                    {"local", caller.local},
                    {"mainThread", on_main_thread()}};
    }, Lane::LocalWork);
    commands.add("qv_test_fail", [](const Json& args, const CallerContext&) -> CommandResult {
        // The error text is the caller's own "text" argument.
        return std::unexpected(Args("qv_test_fail", args).required<std::string>("text"));
    }, Lane::LocalWork);
    commands.add("qv_test_sleep", [](const Json& args, const CallerContext&) -> CommandResult {
        // The delay is capped at 5000 ms, and the reply is the delay actually used: asking for
        // 9000 returns 5000.
        const auto ms = std::min<std::uint32_t>(Args("qv_test_sleep", args).required<std::uint32_t>("ms"), 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return Json(ms);
    }, Lane::LocalWork);
    commands.add_synchronous("qv_test_sync", [](const Json&, const CallerContext&) -> CommandResult {
        return Json{{"mainThread", on_main_thread()}};
    });
    commands.add("qv_test_emit", [&events](const Json& args, const CallerContext&) -> CommandResult {
        Args a("qv_test_emit", args);
        const auto event = a.required<std::string>("event");
        // Without a payload the event carries null; with a target it goes to that one target, and
        // otherwise to all.
        const auto payload = a.optional<Json>("payload").value_or(Json(nullptr));
        if (auto target = a.optional<std::string>("target")) {
            events.emit_to(*target, event, payload);
        } else {
            events.emit_all(event, payload);
        }
        return Json(nullptr);
    }, Lane::LocalWork);
    commands.add("qv_test_emit_burst", [&events](const Json& args, const CallerContext&) -> CommandResult {
        Args a("qv_test_emit_burst", args);
        const auto event = a.required<std::string>("event");
        // Emits up to a million events, each carrying its index from 0 to count-1 as {"i": i}, so
        // a test can check order and loss; the reply is the count after the cap.
        const auto count = std::min<std::uint32_t>(a.required<std::uint32_t>("count"), 1'000'000);
        for (std::uint32_t i = 0; i < count; ++i) events.emit_all(event, Json{{"i", i}});
        return Json(count);
    }, Lane::LocalWork);
    commands.add_synchronous("qv_test_live_web_views", [](const Json&, const CallerContext&) -> CommandResult {
        return Json(live_web_views());
    });
    commands.add("qv_test_open_window", [&windows](const Json& args, const CallerContext&) -> CommandResult {
        Args a("qv_test_open_window", args);
        WindowDefinition def;
        def.label = a.required<std::string>("label");
        def.url = a.required<std::string>("url");
        // Only label, url and title are set; the title falls back to the label, and the rest of
        // the definition keeps its defaults.
        def.title = a.optional<std::string>("title").value_or(def.label);
        auto r = windows.create(def);
        if (!r) return std::unexpected(r.error());
        return Json(nullptr);
    }, Lane::LocalWork);
}

}  // namespace qv::shell::testing
