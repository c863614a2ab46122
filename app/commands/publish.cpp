#include "commands/publish.hpp"

#include "commands/registry.hpp"
#include "models/publish.hpp"
#include "server/sse.hpp"

namespace qv::app {

void install_publish_task_commands(CommandRegistry& registry, PublishTasks& tasks) {
    registry.records().add<PublishRequestBody>();
    registry.set("start_publish", [&tasks](const Args& args, AppState&) -> AppResult<json::Text> {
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

}  // namespace qv::app
