#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::shell {

// Sends named events to the interface. Callable from any thread; returns without waiting for the
// pages. Commands and background tasks take this, not the bus, so tests can record what they send.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
    virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace qv::shell
