/*
 * Registers commands that fetch and save the editor's custom CSS through the daemon's
 * /editor/style route; both answer with an EditorStyleConfig.
 */
#include "commands/editor_style.hpp"

#include "commands/forward.hpp"
#include "models/editor.hpp"

namespace qv::app {

void install_editor_style_commands(CommandRegistry& registry) {
    registry.set("get_editor_style_config", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
                     return to_result(data_or_default(daemon.get<EditorStyleConfig>("/editor/style")));
                 }));
    registry.set("save_editor_style_config", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     // Only the customCss argument goes into the body.
                     const SaveEditorStyleBody body{args.get<std::string>("customCss")};
                     // Unlike the getter, a reply without a config fails with this message instead
                     // of falling back to a default.
                     return to_result(require_data(daemon.post<EditorStyleConfig>("/editor/style", body),
                                                   "保存编辑器自定义 CSS 失败"));
                 }));
}

}  // namespace qv::app
