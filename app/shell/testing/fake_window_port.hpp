#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/window_port.hpp"

namespace qv::shell::testing {

// Windows without a display: keeps their state and a log of every request ("show main", ...).
// Close and destroy run the hooks like the real registry. A label in `fail_on` makes every
// request naming it fail with `failure_text`.
class FakeWindowPort final : public WindowPort {
public:
    struct State {
        WindowDefinition def;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
    };

    WindowResult create(const WindowDefinition& def) override;
    bool exists(std::string_view label) override;
    std::vector<std::string> labels() override;
    WindowResult show(std::string_view label) override;
    WindowResult hide(std::string_view label) override;
    WindowResult set_focus(std::string_view label) override;
    WindowResult unminimize(std::string_view label) override;
    WindowResult minimize(std::string_view label) override;
    WindowResult close(std::string_view label) override;
    WindowResult destroy(std::string_view label) override;
    std::expected<bool, std::string> is_visible(std::string_view label) override;
    void on_close_requested(CloseHook hook) override;
    void on_destroyed(DestroyedHook hook) override;

    std::vector<std::string> log() const;
    std::optional<State> state(std::string_view label) const;
    void fail(std::string label, std::string text);

private:
    WindowResult op(std::string_view verb, std::string_view label, void (*apply)(State&));

    mutable std::mutex mutex_;
    std::map<std::string, State, std::less<>> windows_;
    std::vector<std::string> log_;
    std::map<std::string, std::string, std::less<>> failures_;
    std::vector<CloseHook> close_hooks_;
    std::vector<DestroyedHook> destroyed_hooks_;
};

}  // namespace qv::shell::testing
