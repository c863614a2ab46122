#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/event_sink.hpp"

namespace qv::shell {

// Event names the interface may use: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The one event bus: pages register listeners per web view; an emit finds the listening web views
// and hands each one delivery, on the main loop.
class EventBus final : public EventSink {
  public:
    // What one web view is handed for one emit: the payload as JSON text (valid UTF-8; the page
    // parses it, which keeps the members' order) and the page's handlers in registration order.
    struct Delivery {
        std::string event;
        std::string payload;
        std::vector<std::int64_t> handlers;
    };
    using Post = std::function<void(std::function<void()>)>;
    using Deliver = std::function<void(const std::string& webview_label, const Delivery& delivery)>;

    EventBus(Post post, Deliver deliver);

    void listen(const std::string& webview_label, const std::string& event, std::int64_t handler);
    void unlisten(const std::string& webview_label, const std::string& event, std::int64_t handler);
    // The page went away or was replaced: its handlers are gone with it.
    void forget(const std::string& webview_label);

    std::size_t listener_count(const std::string& webview_label) const;
    // The web view has a listener for `event`: an emit now would reach it.
    bool listens(const std::string& webview_label, std::string_view event) const;
    // The script that hands `event` to the listeners of `webview_label` now; empty when none listens.
    std::string delivery_script(const std::string& webview_label, std::string_view event,
                                const json::Text& payload) const;

  protected:
    void send_all(std::string_view event, const json::Text& payload) override;
    void send_to(std::string_view label, std::string_view event, const json::Text& payload) override;

  private:
    void deliver(const std::string* only_label, std::string_view event, const json::Text& payload);

    Post post_;
    Deliver deliver_;
    mutable std::mutex mutex_;
    // web view label -> event name -> handler ids in registration order
    std::map<std::string, std::map<std::string, std::vector<std::int64_t>, std::less<>>> listeners_;
};

}  // namespace qv::shell
