#pragma once

// The close requests of windows whose page decides them. The window is held while its page is
// asked; a page that cannot take the request loses its say, so a hung page never keeps its window
// open for good.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace qv::shell {

class HeldCloses {
  public:
    // How long a page has to take a close request before its window closes without it.
    static constexpr std::chrono::seconds kAnswerTime{5};

    struct Effects {
        // Closes the window without its page's answer.
        std::function<void(const std::string& label)> close;
        // Runs `fn` once, `delay` from now, on the same thread as every other call here.
        std::function<void(Clock::Duration delay, std::function<void()> fn)> after;
    };

    HeldCloses(const Clock& clock, Effects effects);

    // A close request of `label`, whose page listens for them. The number of the request, which the
    // caller hands to the page, holding the window; nothing when the caller closes the window now,
    // because a request before it is still unanswered or its web process does not respond.
    std::optional<std::uint64_t> request(const std::string& label, bool responsive);
    // The page has taken the request `ask`: its own answer follows (a destroy, or a question).
    void taken(const std::string& label, std::uint64_t ask);
    // The web process of `label` stopped responding: a waiting request closes the window now.
    void unresponsive(const std::string& label);
    // The window or its page is gone; a request still waiting for it is dropped.
    void forget(const std::string& label);

    bool waiting(const std::string& label) const { return waiting_.contains(label); }

  private:
    const Clock& clock_;
    Effects fx_;
    // label -> the request that page has not taken yet
    std::map<std::string, std::uint64_t> waiting_;
    std::uint64_t last_ask_ = 0;
    // Timers still due after this object went find it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qv::shell
