/*
 * Keeps, per window label, the number of the close request its page has not yet taken; a timer set
 * for each closes the window itself if that same request is still waiting when it fires.
 */
#include "shell/held_closes.hpp"

#include <utility>

namespace qv::shell {

HeldCloses::HeldCloses(const Clock& clock, Effects effects) : clock_(clock), fx_(std::move(effects)) {}

std::optional<std::uint64_t> HeldCloses::request(const std::string& label, bool responsive) {
    // A request while another still waits drops the waiting one and answers nothing, so the window
    // closes now.
    if (waiting_.erase(label) > 0 || !responsive) return std::nullopt;
    const std::uint64_t ask = ++last_ask_;
    waiting_[label] = ask;
    fx_.after(clock_.scaled(kAnswerTime), [this, alive = std::weak_ptr<int>(alive_), label, ask] {
        if (alive.expired()) return;
        auto it = waiting_.find(label);
        if (it == waiting_.end() || it->second != ask) return;
        waiting_.erase(it);
        fx_.close(label);
    });
    return ask;
}

void HeldCloses::taken(const std::string& label, std::uint64_t ask) {
    auto it = waiting_.find(label);
    if (it != waiting_.end() && it->second == ask) waiting_.erase(it);
}

void HeldCloses::unresponsive(const std::string& label) {
    if (waiting_.erase(label) > 0) fx_.close(label);
}

void HeldCloses::forget(const std::string& label) { waiting_.erase(label); }

}  // namespace qv::shell
