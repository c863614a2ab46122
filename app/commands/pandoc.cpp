/*
 * Registers the pandoc commands. Status first runs the migration of bundled files, then reports;
 * install holds a one-at-a-time token for the whole download; cancel signals whatever token is
 * held at that moment.
 */
#include "commands/pandoc.hpp"

#include "util/token_claim.hpp"

namespace qv::app {

void install_pandoc_commands(CommandRegistry& registry, PandocCommandDeps& deps) {
    registry.set("get_pandoc_status", [&deps](const Args&, AppState&) -> AppResult<json::Text> {
        // Runs on every status query, before the status is read.
        pandoc::migrate_bundled(deps.executable_dir, deps.resource_dir);
        return pandoc::to_json(pandoc::status());
    });
    registry.set("install_pandoc", [&deps](const Args&, AppState& state) -> AppResult<json::Text> {
        // A second install while the token is held fails at once instead of waiting.
        auto claim = TokenClaim::take(state.pandoc_install_token);
        if (!claim) return std::unexpected(AppError::message("已有 pandoc 安装进行中，请勿重复触发"));
        const ReleaseSettings release = deps.release();
        DownloadLimits limits = deps.limits;
        // The loopback allowance comes from the release settings read on this call, overriding the
        // value in the stored limits.
        limits.allow_loopback_http = release.allow_loopback_http;
        auto installed = pandoc::install(&deps.events, claim->token(), release, limits);
        claim->release();  // before the event: a new install may start once it is heard
        if (!installed) return std::unexpected(installed.error());
        auto status = pandoc::to_json(pandoc::status());
        deps.events.emit_all("pandoc-install-done", status);
        return status;
    });
    registry.set("cancel_pandoc_install", [](const Args&, AppState& state) -> AppResult<json::Text> {
        auto slot = state.pandoc_install_token.lock();
        if (slot->has_value()) (*slot)->cancel();
        // Replies with empty text whether or not an install was running.
        return json::Text();
    });
}

}  // namespace qv::app
