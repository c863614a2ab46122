/*
 * Implements a window port in memory for tests. Windows are kept by label together with their
 * definition and visible, minimized and focused flags, and each mutating call is appended to a
 * log. fail() makes every later call on a label return a chosen error. One mutex guards all state;
 * close and destroy copy their hooks under it and run them after releasing it.
 */
#include "shell/testing/fake_window_port.hpp"

#include <optional>

namespace qv::shell::testing {

// The log entry comes first, so failed and duplicate creates appear too; an injected failure takes
// precedence over the duplicate check. A new window counts as focused only when its definition
// asks for both visible and focus.
WindowResult FakeWindowPort::create(const WindowDefinition& def) {
    std::lock_guard lock(mutex_);
    log_.push_back("create " + def.label);
    if (auto f = failures_.find(def.label); f != failures_.end()) return std::unexpected(f->second);
    if (windows_.contains(def.label)) return std::unexpected("a window with label `" + def.label + "` already exists");
    windows_.emplace(def.label, State{def, def.visible, false, def.visible && def.focus});
    return {};
}

bool FakeWindowPort::exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

std::vector<std::string> FakeWindowPort::labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, _] : windows_) out.push_back(l);
    return out;
}

// Shared by the flag-setting calls: it logs "<verb> <label>", returns an injected failure first,
// then a not-found error, and only then applies the change. Captureless lambdas convert to the
// function pointer.
WindowResult FakeWindowPort::op(std::string_view verb, std::string_view label, void (*apply)(State&)) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::string(verb) + " " + std::string(label));
    if (auto f = failures_.find(label); f != failures_.end()) return std::unexpected(f->second);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(window_not_found(label));
    apply(it->second);
    return {};
}

WindowResult FakeWindowPort::show(std::string_view l) { return op("show", l, [](State& s) { s.visible = true; }); }
WindowResult FakeWindowPort::hide(std::string_view l) { return op("hide", l, [](State& s) { s.visible = false; }); }
WindowResult FakeWindowPort::set_focus(std::string_view l) {
    return op("set_focus", l, [](State& s) { s.focused = true; });
}
WindowResult FakeWindowPort::unminimize(std::string_view l) {
    return op("unminimize", l, [](State& s) { s.minimized = false; });
}
WindowResult FakeWindowPort::minimize(std::string_view l) {
    return op("minimize", l, [](State& s) { s.minimized = true; });
}

// Hooks run after the lock is released, so they can call back into the port. Every hook runs even
// after one prevents, because h is called before the ||. When none prevents, destroy runs and logs
// its own entry, so one close leaves "close w" and "destroy w".
WindowResult FakeWindowPort::close(std::string_view label) {
    std::vector<CloseHook> hooks;
    {
        std::lock_guard lock(mutex_);
        log_.push_back("close " + std::string(label));
        if (auto f = failures_.find(label); f != failures_.end()) return std::unexpected(f->second);
        if (windows_.find(label) == windows_.end()) return std::unexpected(window_not_found(label));
        hooks = close_hooks_;
    }
    bool prevent = false;
    for (const auto& h : hooks) prevent = h(std::string(label)) || prevent;
    if (prevent) return {};
    return destroy(label);
}

// The window is erased before the destroyed hooks run, so a hook that looks it up finds it gone.
WindowResult FakeWindowPort::destroy(std::string_view label) {
    std::vector<DestroyedHook> hooks;
    {
        std::lock_guard lock(mutex_);
        log_.push_back("destroy " + std::string(label));
        if (auto f = failures_.find(label); f != failures_.end()) return std::unexpected(f->second);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::unexpected(window_not_found(label));
        windows_.erase(it);
        hooks = destroyed_hooks_;
    }
    for (const auto& h : hooks) h(std::string(label));
    return {};
}

// Unlike the mutating calls, this read adds nothing to the log.
std::expected<bool, std::string> FakeWindowPort::is_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto f = failures_.find(label); f != failures_.end()) return std::unexpected(f->second);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(window_not_found(label));
    return it->second.visible;
}

void FakeWindowPort::on_close_requested(CloseHook hook) {
    std::lock_guard lock(mutex_);
    close_hooks_.push_back(std::move(hook));
}

void FakeWindowPort::on_destroyed(DestroyedHook hook) {
    std::lock_guard lock(mutex_);
    destroyed_hooks_.push_back(std::move(hook));
}

std::vector<std::string> FakeWindowPort::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::optional<FakeWindowPort::State> FakeWindowPort::state(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

// A later call for the same label replaces the text, and no function here removes an entry.
void FakeWindowPort::fail(std::string label, std::string text) {
    std::lock_guard lock(mutex_);
    failures_[std::move(label)] = std::move(text);
}

}  // namespace qv::shell::testing
