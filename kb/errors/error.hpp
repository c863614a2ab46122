#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv::kb {

// A failure of the service: a text with the failure it wraps kept attached. Distinguished failures
// ("article not found", ...) are sentinels: one shared node that `is` finds through any wrapping,
// by identity rather than by text, so a message that merely reads the same never matches.
class Error {
public:
    explicit Error(std::string text);
    // A sentinel to be kept in a static and compared with `is`.
    static Error sentinel(std::string text) { return Error(std::move(text)); }
    // A failure carrying a typed detail (for example a classified provider failure) that `find` returns.
    template <class T>
    static Error with_detail(std::string text, T detail) {
        Error e(std::move(text));
        e.node_->detail = std::move(detail);
        return e;
    }

    // "prefix" + this text, with this failure kept as the cause: wrap("insert article: ").
    Error wrap(std::string_view prefix) const;

    const std::string& text() const { return node_->text; }
    const char* what() const { return node_->text.c_str(); }
    // The wrapped failure, or nullptr for a leaf.
    std::shared_ptr<const Error> cause() const;
    // True when this failure or one it wraps is `target` itself.
    bool is(const Error& target) const;

    // The first detail of type T along the chain.
    template <class T>
    const T* find() const {
        for (auto n = node_; n; n = n->cause) {
            if (const T* d = std::any_cast<T>(&n->detail)) return d;
        }
        return nullptr;
    }

private:
    struct Node {
        std::string text;
        std::shared_ptr<Node> cause;
        std::any detail;
    };
    explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }
inline std::unexpected<Error> fail_wrap(std::string_view prefix, const Error& cause) {
    return std::unexpected(cause.wrap(prefix));
}

}  // namespace qv::kb
