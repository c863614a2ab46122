#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "server/sidecar_events.hpp"
#include "shell/testing/recording_event_sink.hpp"

using nlohmann::json;

namespace {

int pipe_with(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
    ::close(fds[1]);
    return fds[0];
}

TEST(SidecarEvents, ReadersEmitThroughTheSink) {
    qv::app::AppState state;
    qv::shell::testing::RecordingEventSink sink;
    qv::app::SinkKbEvents kb(sink, state);
    qv::app::read_kb_stdout(pipe_with("{\"auth\":\"t\",\"port\":7}\n{\"error\":true,\"msg\":\"m\"}\n"), state, kb,
                            [](auto&) {});
    int exits = 0;
    std::vector<std::string> dialogs;
    qv::app::SinkDaemonEvents daemon(sink, {.ensure_listener = {},
                                            .show_fatal_dialog = [&](const std::string& m) { dialogs.push_back(m); },
                                            .request_exit = [&](int s) { exits += s; }});
    qv::app::read_daemon_stdout(pipe_with("{\"code\":-1,\"msg\":\"bye\"}\n"), state, daemon, [](auto&) {});

    std::vector<std::pair<std::string, json>> got;
    for (const auto& s : sink.sent()) {
        EXPECT_FALSE(s.target);  // every window
        got.emplace_back(s.event, s.payload);
    }
    const std::vector<std::pair<std::string, json>> expected = {
        {"kb:state-changed", json{{"ready", true}, {"port", 7}}},
        {"kb:fatal-error", json{{"message", "m"}}},
        {"kb:state-changed", json{{"ready", false}, {"port", 7}}},
        {"daemon:state-changed", json{{"logged_in", false}, {"port", nullptr}, {"chrome", nullptr}, {"edge", nullptr}}},
        {"daemon:fatal-error", json{{"message", "bye"}}},
        {"daemon:state-changed", json{{"logged_in", false}, {"port", nullptr}, {"chrome", nullptr}, {"edge", nullptr}}},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(dialogs, std::vector<std::string>{"bye"});
    EXPECT_EQ(exits, 1);
}

}  // namespace
