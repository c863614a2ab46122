#pragma once

#include <cstdint>
#include <optional>

#include "json/codec.hpp"
#include "shell/event_sink.hpp"
#include "util/task_threads.hpp"

// The `kb_` commands: forwarders to the knowledge-base service, the connection commands and the
// starters of its generation and rebuild streams.
namespace qv::app {

class CommandRegistry;

// What the application knows of the service; never carries the token.
struct KbConnectionInfo {
    bool ready = false;
    std::optional<std::uint16_t> port;
    bool master_key_set = false;
};

// Installs every `kb_` body and the checks of their request records. Streams run on `tasks` and
// emit through `sink`; both must outlive the registry's use.
void install_kb_commands(CommandRegistry& registry, shell::EventSink& sink, TaskThreads& tasks);

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::KbConnectionInfo> {
    using T = qv::app::KbConnectionInfo;
    static constexpr std::string_view name = "KbConnectionInfo";
    static inline const auto fields = std::tuple{
        required("ready", &T::ready),
        optional("port", &T::port),
        required("master_key_set", &T::master_key_set),
    };
};
