/*
 * Keeps per-web-view listener tables under one mutex and turns emits into deliveries. send_all and
 * send_to both go through deliver, which copies the matching listeners under the lock, then posts
 * a single task that calls the Deliver callback once per listening web view. delivery_script
 * instead builds the script for one web view right away. listen, unlisten and forget maintain the
 * table and prune empty entries, so a present key always means at least one handler.
 */
#include "shell/event_bus.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "text/utf8.hpp"

namespace qv::shell {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // An empty name is refused. "a:b/c_d" passes, while "a b" fails on the space.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

EventBus::EventBus(Post post, Deliver deliver) : post_(std::move(post)), deliver_(std::move(deliver)) {}

void EventBus::send_all(std::string_view event, const json::Text& payload) {
    deliver(nullptr, event, payload);
}

void EventBus::send_to(std::string_view label, std::string_view event, const json::Text& payload) {
    // The label is copied into a std::string so deliver can compare it to map keys; a null pointer
    // in its place means every web view.
    const std::string target(label);
    deliver(&target, event, payload);
}

void EventBus::listen(const std::string& webview_label, const std::string& event, std::int64_t handler) {
    std::lock_guard lock(mutex_);
    auto& ids = listeners_[webview_label][event];
    // Adding the same handler id twice for one event is ignored, so a single emit calls it once.
    if (std::find(ids.begin(), ids.end(), handler) == ids.end()) ids.push_back(handler);
}

void EventBus::unlisten(const std::string& webview_label, const std::string& event, std::int64_t handler) {
    std::lock_guard lock(mutex_);
    auto view = listeners_.find(webview_label);
    if (view == listeners_.end()) return;
    auto ev = view->second.find(event);
    if (ev == view->second.end()) return;
    // Removes every occurrence of the id, then prunes an empty event and then an empty view,
    // keeping the rule that listens relies on.
    std::erase(ev->second, handler);
    if (ev->second.empty()) view->second.erase(ev);
    if (view->second.empty()) listeners_.erase(view);
}

void EventBus::forget(const std::string& webview_label) {
    std::lock_guard lock(mutex_);
    listeners_.erase(webview_label);
}

std::size_t EventBus::listener_count(const std::string& webview_label) const {
    std::lock_guard lock(mutex_);
    auto view = listeners_.find(webview_label);
    if (view == listeners_.end()) return 0;
    std::size_t n = 0;
    // Counts handler ids over every event of the view.
    for (const auto& [_, ids] : view->second) n += ids.size();
    return n;
}

bool EventBus::listens(const std::string& webview_label, std::string_view event) const {
    std::lock_guard lock(mutex_);
    auto view = listeners_.find(webview_label);
    // Presence alone is enough, because listen never leaves an empty list and unlisten erases one.
    return view != listeners_.end() && view->second.find(event) != view->second.end();
}

namespace {

// Replace, not throw, on invalid UTF-8: an event must never take its sender down.
std::string js_text(const std::string& text) {
    // A JSON string literal is also a JavaScript string literal; bytes that are not UTF-8 are
    // replaced rather than thrown on.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The page parses the payload's text itself: JSON.parse keeps the members' order, and a key like
// "__proto__" stays a plain member as it would not in an object literal.
std::string script_for(const std::string& event_js, const std::string& payload_js,
                       const std::vector<std::int64_t>& ids) {
    // When the page has no __QUORVANE__ object the script does nothing. The payload is parsed once
    // and shared by every handler; ids {3,7} yield "q.deliver(e,p,3);q.deliver(e,p,7);".
    std::string script = "(function(){var q=window.__QUORVANE__;if(!q)return;var p=" + payload_js + ";";
    for (auto id : ids) script += "q.deliver(" + event_js + ",p," + std::to_string(id) + ");";
    script += "})();";
    return script;
}

}  // namespace

std::string EventBus::delivery_script(const std::string& webview_label, std::string_view event,
                                      const json::Text& payload) const {
    std::lock_guard lock(mutex_);
    auto view = listeners_.find(webview_label);
    if (view == listeners_.end()) return {};
    auto it = view->second.find(event);
    if (it == view->second.end()) return {};
    // The payload text is embedded as a string literal and handed to JSON.parse inside the page.
    return script_for(js_text(std::string(event)), "JSON.parse(" + js_text(payload.str()) + ")", it->second);
}

void EventBus::deliver(const std::string* only_label, std::string_view event, const json::Text& payload) {
    // Replaced, not thrown, on invalid UTF-8: an event must never take its sender down.
    const std::string& text = payload.str();
    // The payload is copied once, and decoded lossily only when it is not valid UTF-8.
    const std::string valid = text::is_valid_utf8(text) ? text : text::decode_lossy(text);
    std::vector<std::pair<std::string, Delivery>> deliveries;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [label, events] : listeners_) {
            if (only_label != nullptr && label != *only_label) continue;
            auto it = events.find(event);
            if (it == events.end()) continue;
            deliveries.emplace_back(label, Delivery{std::string(event), valid, it->second});
        }
    }
    // With no listener anywhere, nothing is posted.
    if (deliveries.empty()) return;
    // The Deliver callback is copied into the task, which runs after this returns, on whatever
    // thread post_ runs it.
    post_([deliver = deliver_, deliveries = std::move(deliveries)] {
        for (const auto& [label, delivery] : deliveries) deliver(label, delivery);
    });
}

}  // namespace qv::shell
