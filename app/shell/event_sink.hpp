#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "json/text.hpp"

namespace qv::shell {

// Sends named events to the interface. Callable from any thread; returns without waiting for the
// pages. Commands and background tasks take this, not the bus, so tests can record what they send.
//
// A payload is JSON text, so a record written by its codec (or an ordered_json) reaches the page with
// its members in order; a nlohmann::json (keys sorted) or a braced list is taken for free values.
class EventSink {
public:
    virtual ~EventSink() = default;

    void emit_all(std::string_view event, const nlohmann::json& payload) { send_all(event, json::Text(payload)); }
    template <class P>
        requires std::same_as<P, json::Text> || std::same_as<P, nlohmann::ordered_json>
    void emit_all(std::string_view event, const P& payload) {
        send_all(event, json::Text(payload));
    }

    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
        send_to(label, event, json::Text(payload));
    }
    template <class P>
        requires std::same_as<P, json::Text> || std::same_as<P, nlohmann::ordered_json>
    void emit_to(std::string_view label, std::string_view event, const P& payload) {
        send_to(label, event, json::Text(payload));
    }

protected:
    virtual void send_all(std::string_view event, const json::Text& payload) = 0;
    virtual void send_to(std::string_view label, std::string_view event, const json::Text& payload) = 0;
};

}  // namespace qv::shell
