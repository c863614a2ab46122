#pragma once

// The sidecars' standard output, one JSON object per line, turned into the shared connection
// records and events. The readers own no framework: every event goes out through a small
// interface the caller implements (the window event bus in the application, a recorder in tests).
//
//     read_daemon_stdout(child->take_stdout(), state, events);   // until end of output or fatal line
//     forward_stderr(child->take_stderr(), "quorvane_server");

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "server/process.hpp"

namespace qv::app {

// Reads `fd` to its end in 8 KiB pieces, line by line ("\n", and one "\r" before it, removed; a
// last line without a line feed counts too). Bytes that are not UTF-8 become U+FFFD, so nothing
// stops the reading early. `on_line` returns false to stop handling lines: the rest is still
// read and dropped, so the child never blocks on a full pipe. Closes `fd`. An error text when a
// read failed.
std::expected<void, std::string> read_lines(int fd, const std::function<bool(const std::string&)>& on_line);

// ---- automation daemon ----------------------------------------------------------------------

struct DaemonLine {
    std::optional<bool> login;
    std::optional<std::string> auth;
    std::optional<std::uint16_t> port;
    std::optional<std::int32_t> code;
    std::optional<std::string> msg;
    std::optional<std::string> chrome;
    std::optional<std::string> edge;
    std::optional<std::string> version;
};

// The payload of "daemon:state-changed"; `to_json` keeps the key order and writes null for absent.
struct DaemonStatePayload {
    bool logged_in = false;
    std::optional<std::uint16_t> port;
    std::optional<std::string> chrome;
    std::optional<std::string> edge;

    std::string to_json() const;
    friend bool operator==(const DaemonStatePayload&, const DaemonStatePayload&) = default;
};

// Nothing for a line that is not one such object (wrong type, out of range, a repeated key).
std::optional<DaemonLine> parse_daemon_line(std::string_view line);
// Merges the present fields, sets `last_line`, and gives the state to announce.
DaemonStatePayload apply_daemon_line(ServerData& data, const DaemonLine& parsed, const std::string& line);

class DaemonEvents {
  public:
    virtual ~DaemonEvents() = default;
    // An error text when emitting failed.
    virtual std::expected<void, std::string> state_changed(const DaemonStatePayload& payload) = 0;
    // Starts the notification listener when none runs; returns once it has decided.
    virtual void ensure_listener() = 0;
    // Blocks until the user has closed the dialog.
    virtual void show_fatal_dialog(const std::string& message) = 0;
    virtual void fatal_error(const std::string& message) = 0;
    virtual void request_exit(int status) = 0;
    // The daemon's process ended by itself; `message` tells the user how to get it back.
    virtual void stopped(const std::string& message) = 0;
};

// logged_in false, then "daemon:state-changed" with the current values.
void emit_daemon_disconnected(AppState& state, DaemonEvents& events, const LogLine& log = {});

// How a reader ended: its output ended (or failed), or a fatal line was reported.
enum class ReaderEnd { output_ended, fatal_line };

// The daemon's standard-output reader; returns when the output ends or after a fatal line.
ReaderEnd read_daemon_stdout(int fd, AppState& state, DaemonEvents& events, const LogLine& log = {});

// ---- knowledge-base service -----------------------------------------------------------------

struct KbLine {
    std::optional<std::string> auth;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> home;
    std::optional<std::int32_t> code;
    std::optional<std::string> msg;
    std::optional<bool> error;
    std::optional<std::string> version;
};

// The payload of "kb:state-changed": {"ready", "port"} with port null when absent.
struct KbStatePayload {
    bool ready = false;
    std::optional<std::uint16_t> port;

    std::string to_json() const;
    friend bool operator==(const KbStatePayload&, const KbStatePayload&) = default;
};

std::optional<KbLine> parse_kb_line(std::string_view line);

class KbEvents {
  public:
    virtual ~KbEvents() = default;
    virtual std::expected<void, std::string> state_changed(const KbStatePayload& payload) = 0;
    virtual void fatal_error(const std::string& message) = 0;
    // The master-key hand-over; the reader waits for it before the next line.
    virtual void hand_over_master_key() = 0;
    // The service's process ended by itself; `message` tells the user how to get it back.
    virtual void stopped(const std::string& message) = 0;
};

void emit_kb_disconnected(AppState& state, KbEvents& events, const LogLine& log = {});

// The service's standard-output reader; returns when the output ends or after a fatal line.
ReaderEnd read_kb_stdout(int fd, AppState& state, KbEvents& events, const LogLine& log = {});

// ---- standard error ---------------------------------------------------------------------------

// Every line, empty ones too, as "{program} stderr: {line}"; ends silently. Closes `fd`.
void forward_stderr(int fd, std::string_view program, const LogLine& log = {});

}  // namespace qv::app
