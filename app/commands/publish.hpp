#pragma once

// The publish task commands (`start_publish`, `cancel_publish`) over the application's one
// `PublishTasks`, which must outlive the registry's use.
namespace qv::app {

class CommandRegistry;
class PublishTasks;

void install_publish_task_commands(CommandRegistry& registry, PublishTasks& tasks);

}  // namespace qv::app
