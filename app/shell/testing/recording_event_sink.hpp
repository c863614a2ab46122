#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/event_sink.hpp"

namespace qv::shell::testing {

// Keeps every event it is given, in order, for tests of code that emits.
class RecordingEventSink final : public EventSink {
public:
    struct Sent {
        std::optional<std::string> target;  // absent: to all windows
        std::string event;
        nlohmann::json payload;  // for reading members
        json::Text text;         // as sent, for checking their order
    };

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<Sent> named(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<Sent> out;
        for (const auto& s : sent_) {
            if (s.event == event) out.push_back(s);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

protected:
    void send_all(std::string_view event, const json::Text& payload) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::nullopt, std::string(event), payload.parse(), payload});
    }
    void send_to(std::string_view label, std::string_view event, const json::Text& payload) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::string(label), std::string(event), payload.parse(), payload});
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

}  // namespace qv::shell::testing
