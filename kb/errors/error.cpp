/*
 * Failures form a chain of shared nodes; each wrap adds a node whose cause is the node it wraps.
 */
#include "errors/error.hpp"

namespace qv::kb {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::wrap(std::string_view prefix) const {
    auto n = std::make_shared<Node>();
    n->text.reserve(prefix.size() + node_->text.size());
    n->text.append(prefix).append(node_->text);
    n->cause = node_;
    return Error(std::move(n));
}

std::shared_ptr<const Error> Error::cause() const {
    if (!node_->cause) return nullptr;
    return std::make_shared<const Error>(Error(node_->cause));
}

// Matching is by pointer identity: e.wrap("x: ").is(e) holds, but Error(e.text()).is(e) does not.
bool Error::is(const Error& target) const {
    for (auto n = node_; n; n = n->cause) {
        if (n == target.node_) return true;
    }
    return false;
}

}  // namespace qv::kb
