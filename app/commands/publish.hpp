#pragma once

// The publish task commands (`start_publish`, `cancel_publish`) over the application's one
// `PublishTasks`, which must outlive the registry's use.
namespace qv::app {

class CommandRegistry;
class PublishTasks;

void install_publish_task_commands(CommandRegistry& registry, PublishTasks& tasks);

}  // namespace qv::app

namespace qv::shell {
class WindowPort;
class EventSink;
}  // namespace qv::shell

namespace qv::app {

// `open_publish_window`: one publish window, raised and told the new item when it is open.
void install_publish_window_command(CommandRegistry& registry, shell::WindowPort& windows, shell::EventSink& events);

}  // namespace qv::app

namespace qv::app {

// The publish record, identity and metrics forwarders, the dashboard figures and the webhook.
void install_publish_record_commands(CommandRegistry& registry);
void install_dashboard_commands(CommandRegistry& registry);
void install_webhook_commands(CommandRegistry& registry);

}  // namespace qv::app
