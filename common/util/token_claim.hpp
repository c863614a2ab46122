#pragma once

#include <optional>
#include <utility>

#include "util/cancel_token.hpp"
#include "util/guarded.hpp"

namespace qv {

// One run's hold on a slot that admits one run at a time. The slot is tested and filled under one
// lock, and emptied again however the run ends, a throw included.
//
//     auto claim = TokenClaim::take(state.pandoc_install_token);
//     if (!claim) return refused();
//     run(claim->token());
class TokenClaim {
  public:
    using Slot = Guarded<std::optional<CancelToken>>;

    // Empty when another run holds the slot.
    static std::optional<TokenClaim> take(Slot& slot) {
        CancelToken token;
        {
            auto held = slot.lock();
            if (held->has_value()) return std::nullopt;
            *held = token;
        }
        return TokenClaim(slot, std::move(token));
    }

    TokenClaim(TokenClaim&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), token_(other.token_) {}
    TokenClaim& operator=(TokenClaim&&) = delete;
    TokenClaim(const TokenClaim&) = delete;
    TokenClaim& operator=(const TokenClaim&) = delete;
    ~TokenClaim() { release(); }

    const CancelToken& token() const { return token_; }

    // Empties the slot now, for a run that must be seen as ended before it reports.
    void release() {
        if (slot_ == nullptr) return;
        auto held = std::exchange(slot_, nullptr)->lock();
        if (held->has_value() && (*held)->same_as(token_)) held->reset();
    }

  private:
    TokenClaim(Slot& slot, CancelToken token) : slot_(&slot), token_(std::move(token)) {}
    Slot* slot_;
    CancelToken token_;
};

}  // namespace qv
