/*
 * Installs the publish commands. `start_publish` and `cancel_publish` hand their arguments to the
 * `PublishTasks` captured by reference and pass its failures on unchanged. `open_publish_window`
 * keeps a single window under one fixed label. When that window already exists it is brought
 * forward and told the new item through an event. Otherwise the window is created with the item in
 * its address.
 */
#include "commands/publish.hpp"

#include "commands/registry.hpp"
#include "models/publish.hpp"
#include "server/client.hpp"
#include "server/sse.hpp"
#include "shell/event_sink.hpp"
#include "shell/window_port.hpp"

namespace qv::app {

void install_publish_task_commands(CommandRegistry& registry, PublishTasks& tasks) {
    // The "request" argument is decoded as this record, so its check has to be registered before
    // any call of `start_publish`.
    registry.records().add<PublishRequestBody>();
    registry.set("start_publish", [&tasks](const Args& args, AppState&) -> AppResult<json::Text> {
        // `tasks.start` yields either a task id, which is returned to the page as JSON, or an
        // error, which is returned unchanged.
        auto id = tasks.start(args.get<std::string>("contentType"), args.get<std::int64_t>("contentId"),
                              args.get<PublishRequestBody>("request"));
        if (!id) return std::unexpected(id.error());
        return nlohmann::json(*id);
    });
    registry.set("cancel_publish", [&tasks](const Args& args, AppState&) -> AppResult<json::Text> {
        if (auto done = tasks.cancel(args.get<std::string>("taskId")); !done) return std::unexpected(done.error());
        return nlohmann::json(nullptr);
    });
}

void install_publish_window_command(CommandRegistry& registry, shell::WindowPort& windows, shell::EventSink& events) {
    registry.set("open_publish_window", [&windows, &events](const Args& args, AppState&) -> AppResult<json::Text> {
        constexpr std::string_view kLabel = "publish-window";
        const auto content_id = args.get<std::int64_t>("contentId");
        const auto content_type = args.get<std::string>("contentType");
        // The results of unminimize and show are ignored; only a failed focus rejects the call.
        if (windows.exists(kLabel)) {
            (void)windows.unminimize(kLabel);
            (void)windows.show(kLabel);
            if (auto focused = windows.set_focus(kLabel); !focused) {
                return std::unexpected(AppError::window_op("聚焦窗口失败: " + focused.error()));
            }
            // The existing window's address still holds the first item's id, so the event is the
            // only way it learns about the new item, for example contentId 42 with contentType
            // "article".
            events.emit_all("publish:content-changed", nlohmann::json{{"contentId", content_id}, {"contentType", content_type}});
            return nlohmann::json(nullptr);
        }
        shell::WindowDefinition def;
        def.label = std::string(kLabel);
        // The type is one query value, so "&" or a space in it cannot add keys to the address.
        def.url = "publish-window?contentId=" + std::to_string(content_id) + "&contentType=" + path_segment(content_type);
        def.title = "发布内容";
        def.width = 960;
        def.height = 680;
        def.min_width = 800;
        def.min_height = 560;
        // A failed create carries the window layer's own text after the fixed prefix.
        if (auto created = windows.create(def); !created) {
            return std::unexpected(AppError::window_op("打开发布窗口失败: " + created.error()));
        }
        return nlohmann::json(nullptr);
    });
}

}  // namespace qv::app
