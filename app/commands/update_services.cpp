/*
 * Builds the three update services from one set of dependencies. These are a process control for
 * the sidecars, the sidecar updater that drives it, and the converter's command dependencies, plus
 * the application updater whose stop and start hooks go through the first two. Members are
 * initialised in declaration order, so control_ exists before sidecars_ takes it, and both exist
 * before any of app_'s hooks can run. install_commands puts all three command families on one
 * registry.
 */
#include "commands/update_services.hpp"

#include "commands/sidecar_update.hpp"
#include "server/sidecar_update/manifest.hpp"

namespace qv::app {

namespace {
// Copies the optional resource folder out of the search roots, giving none when the roots have
// none.
std::optional<std::filesystem::path> resource_dir_of(const SearchRoots& roots) {
    if (!roots.resource_dir) return std::nullopt;
    return *roots.resource_dir;
}
}  // namespace

UpdateServices::UpdateServices(Deps deps)
    : deps_(std::move(deps)),
      control_({.state = deps_.state,
                .roots = deps_.roots,
                .daemon_events = deps_.daemon_events,
                .kb_events = deps_.kb_events}),
      sidecars_({.events = deps_.events, .control = control_, .release = release_settings()}),
      pandoc_({.events = deps_.events,
               .release = [] { return release_settings(); },
               .executable_dir = deps_.roots().executable_dir,
               .resource_dir = resource_dir_of(deps_.roots()),
               .limits = {}}),
      app_({.events = deps_.events,
            .make_updater =
                [] {
                    // Read on every call, so each check or install builds its updater from the
                    // release settings current at that moment.
                    const ReleaseSettings release = release_settings();
                    return shell::make_updater({.endpoint = release.app_endpoint(),
                                                .public_key = release.public_key,
                                                .current_version = std::string(kAppVersion),
                                                .install_path = shell::running_executable(),
                                                .allow_loopback_http = release.allow_loopback_http});
                },
            .current_version = std::string(kAppVersion),
            .stop_sidecars =
                [this] {
                    // Both sidecars are stopped through the same process control the sidecar
                    // updater uses, so the two views of them stay in step.
                    control_.stop(SidecarKind::Server);
                    control_.stop(SidecarKind::Kb);
                },
            .start_sidecars =
                [this] {
                    sidecars_.start_or_report(deps_.state, SidecarKind::Server);
                    sidecars_.start_or_report(deps_.state, SidecarKind::Kb);
                },
            .restart = deps_.restart}) {
    // Resolved now, while the file we started from is still the one at that path.
    (void)shell::running_executable();
}

void UpdateServices::install_commands(CommandRegistry& registry) {
    install_sidecar_update_commands(registry, sidecars_);
    install_pandoc_commands(registry, pandoc_);
    install_updater_commands(registry, app_);
}

// Works on the same executable and resource folders that the converter commands were given.
void UpdateServices::migrate_converter() { pandoc::migrate_bundled(pandoc_.executable_dir, pandoc_.resource_dir); }

}  // namespace qv::app
