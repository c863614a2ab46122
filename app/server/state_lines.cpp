/*
 * Turns each sidecar's standard output into updates of the shared connection records and into
 * outgoing events. read_lines is the common loop: it splits a pipe into lines, decodes them
 * lossily and hands each to a callback until the callback declines, while still draining the pipe.
 * The daemon and knowledge-base readers parse each line into DaemonLine or KbLine through the
 * json::Record field tables below. They merge the line into the locked record in AppState and then
 * announce a state payload. A fatal line and the end of output both finish with a disconnected
 * announcement, and forward_stderr reuses the same loop only to log.
 */
#include "server/state_lines.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

// Every key is optional, so an object carrying any subset of these keys parses; which keys a line
// actually has decides what apply_daemon_line overwrites.
template <>
struct qv::json::Record<qv::app::DaemonLine> {
    using T = qv::app::DaemonLine;
    static constexpr std::string_view name = "ParsedEvent";
    static inline const auto fields = std::tuple{
        optional("login", &T::login),   optional("auth", &T::auth), optional("port", &T::port),
        optional("code", &T::code),     optional("msg", &T::msg),   optional("chrome", &T::chrome),
        optional("edge", &T::edge),     optional("version", &T::version),
    };
};

// Read the same way; in read_kb_stdout, error, the auth and port pair, and msg choose between the
// fatal, ready and notice paths.
template <>
struct qv::json::Record<qv::app::KbLine> {
    using T = qv::app::KbLine;
    static constexpr std::string_view name = "ParsedEvent";
    static inline const auto fields = std::tuple{
        optional("auth", &T::auth), optional("port", &T::port), optional("pid", &T::pid),
        optional("home", &T::home), optional("code", &T::code), optional("msg", &T::msg),
        optional("error", &T::error), optional("version", &T::version),
    };
};

namespace qv::app {

namespace {

// An absent optional becomes JSON null, so each payload key is always written: an unset port gives
// "port":null, not a missing key.
nlohmann::json or_null(const auto& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Both stdout readers skip whitespace-only lines before trying to parse them.
bool blank(const std::string& line) { return text::trim(line).empty(); }

}  // namespace

std::expected<void, std::string> read_lines(int fd, const std::function<bool(const std::string&)>& on_line) {
    // Holds the bytes after the last line feed from one read to the next.
    std::string pending;
    // Turns false once on_line declines; from then on reads continue only to empty the pipe.
    bool handling = true;
    char buffer[8192];
    auto deliver = [&](std::string_view raw) {
        // One trailing CR is stripped, so CRLF output gives the same lines as LF: "abc\r" becomes
        // "abc".
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (handling) handling = on_line(text::decode_lossy(raw));
    };
    std::expected<void, std::string> result;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried; any other failure ends the loop with the strerror
            // text.
            if (errno == EINTR) continue;
            result = std::unexpected(std::string(std::strerror(errno)));
            break;
        }
        if (n == 0) break;
        if (!handling) continue;  // keep draining so the child never blocks on a full pipe
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Scans for each line feed from start and stops early if on_line declines. For example,
        // pending "a\nb\nc" delivers "a" and "b" and leaves start at 4, so "c" waits for more
        // bytes.
        for (std::size_t nl; handling && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            deliver(std::string_view(pending).substr(start, nl - start));
        }
        // Keeps only the unfinished tail; once handling has stopped, everything left is discarded
        // because it will never be delivered.
        pending.erase(0, handling ? start : pending.size());
    }
    // A last line with no line feed is delivered only after a clean end of input and while
    // handling is still on; after a read error it is dropped.
    if (result && handling && !pending.empty()) deliver(pending);
    ::close(fd);
    return result;
}

// ---- automation daemon ----------------------------------------------------------------------

std::string DaemonStatePayload::to_json() const {
    // ordered_json keeps insertion order, so the text reads logged_in, port, chrome, edge.
    nlohmann::ordered_json j;
    j["logged_in"] = logged_in;
    j["port"] = or_null(port);
    j["chrome"] = or_null(chrome);
    j["edge"] = or_null(edge);
    return j.dump();
}

std::optional<DaemonLine> parse_daemon_line(std::string_view line) {
    // Any codec failure collapses to nullopt, and the readers then skip the line without logging.
    auto parsed = json::read<DaemonLine>(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

DaemonStatePayload apply_daemon_line(ServerData& data, const DaemonLine& parsed, const std::string& line) {
    // Only present fields overwrite, so a line carrying just login:false keeps the earlier port
    // and browser values; auth is stored as token.
    if (parsed.login) data.logged_in = *parsed.login;
    if (parsed.auth) data.token = parsed.auth;
    if (parsed.port) data.port = parsed.port;
    if (parsed.chrome) data.chrome = parsed.chrome;
    if (parsed.edge) data.edge = parsed.edge;
    if (parsed.version) data.version = parsed.version;
    // Kept even when the line changed nothing else.
    data.last_line = line;
    return {data.logged_in, data.port, data.chrome, data.edge};
}

namespace {

// Emit failures are only logged, so a failed event never stops the reader.
void announce(DaemonEvents& events, const DaemonStatePayload& payload, const LogLine& log) {
    if (auto sent = events.state_changed(payload); !sent) {
        write_log(log, fmt::format("emit daemon:state-changed 失败: {}", sent.error()));
    }
}

}  // namespace

void emit_daemon_disconnected(AppState& state, DaemonEvents& events, const LogLine& log) {
    // Clearing logged_in and taking the snapshot happen under one lock, so the announced payload
    // matches the record at that moment.
    const DaemonStatePayload payload = state.server_data.with([](ServerData& d) {
        d.logged_in = false;
        return DaemonStatePayload{false, d.port, d.chrome, d.edge};
    });
    announce(events, payload, log);
}

ReaderEnd read_daemon_stdout(int fd, AppState& state, DaemonEvents& events, const LogLine& log) {
    bool fatal = false;
    // Blank and unparsable lines are skipped without ending the reading. Every parsed line is
    // merged and announced, even one that changes nothing.
    auto read = read_lines(fd, [&](const std::string& line) {
        if (blank(line)) return true;
        auto parsed = parse_daemon_line(line);
        if (!parsed) return true;
        const DaemonStatePayload payload =
            state.server_data.with([&](ServerData& d) { return apply_daemon_line(d, *parsed, line); });
        announce(events, payload, log);
        // code -1 is the fatal case. It shows the blocking dialog, then sends the fatal event,
        // announces the disconnection and requests exit 1. Returning false stops line handling
        // while the pipe keeps draining.
        if (parsed->code == -1) {
            const std::string message = parsed->msg.value_or("外部服务发生致命错误，应用即将退出");
            events.show_fatal_dialog(message);
            events.fatal_error(message);
            emit_daemon_disconnected(state, events, log);
            events.request_exit(1);
            fatal = true;
            return false;
        }
        // Called on every line whose merged state is logged in, not only on the change, so it
        // relies on ensure_listener doing nothing when a listener already runs.
        if (payload.logged_in) events.ensure_listener();
        return true;
    });
    // The disconnection was already announced inside the callback, so it is not repeated on this
    // path.
    if (fatal) return ReaderEnd::fatal_line;
    if (read) {
        write_log(log, "quorvane_server stdout 已关闭，进程可能已退出");
    } else {
        write_log(log, fmt::format("读取 quorvane_server stdout 失败: {}", read.error()));
    }
    // A clean end and a read error both end with the disconnected announcement.
    emit_daemon_disconnected(state, events, log);
    return ReaderEnd::output_ended;
}

// ---- knowledge-base service -----------------------------------------------------------------

std::string KbStatePayload::to_json() const {
    nlohmann::ordered_json j;
    j["ready"] = ready;
    j["port"] = or_null(port);
    return j.dump();
}

std::optional<KbLine> parse_kb_line(std::string_view line) {
    auto parsed = json::read<KbLine>(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

namespace {

// The service's failure line in the user's words where it names the cause; else as it came.
std::string kb_failure_text(const std::string& msg) {
    // A disk-space message gets advice wrapped around it, with the service's own text kept in
    // parentheses.
    if (msg.find("磁盘空间不足") != std::string::npos) {
        return "知识库服务启动失败：磁盘空间不足，请清理磁盘空间后重新启动 Quorvane（" + msg + "）";
    }
    // The service says where the damaged file and its copy are, in the user's words already.
    if (const auto damaged = msg.find("知识库数据库已损坏"); damaged != std::string::npos) {
        // Keeps the message from the damage phrase onward and drops whatever prefix came before
        // it.
        return "知识库服务启动失败：" + msg.substr(damaged);
    }
    return msg;
}

void announce(KbEvents& events, const KbStatePayload& payload, const LogLine& log) {
    if (auto sent = events.state_changed(payload); !sent) {
        write_log(log, fmt::format("emit kb:state-changed 失败: {}", sent.error()));
    }
}

}  // namespace

void emit_kb_disconnected(AppState& state, KbEvents& events, const LogLine& log) {
    const auto port = state.kb_data.with([](KbServerData& d) {
        // A record that a stop already cleared stays empty: the end of output is then no news.
        if (d.port) d.output_ended = true;
        return d.port;
    });
    // Always ready false, with whatever port the record still holds, possibly none.
    announce(events, KbStatePayload{false, port}, log);
}

ReaderEnd read_kb_stdout(int fd, AppState& state, KbEvents& events, const LogLine& log) {
    bool fatal = false;
    auto read = read_lines(fd, [&](const std::string& line) {
        if (blank(line)) return true;
        auto parsed = parse_kb_line(line);
        if (!parsed) return true;
        // error:true is fatal. The reason is logged, the status becomes failed, the fatal event
        // fires and the disconnection is announced. There is no dialog or exit request here.
        if (parsed->error.value_or(false)) {
            const std::string reason = kb_failure_text(parsed->msg.value_or("知识库服务发生致命错误"));
            write_log(log, fmt::format("[kb] fatal: {}", reason));
            *state.kb_status.lock() = SidecarStatus::failed(reason);
            events.fatal_error(reason);
            emit_kb_disconnected(state, events, log);
            fatal = true;
            return false;
        }
        // Only a line carrying both auth and port counts as ready. It replaces token, port and
        // version together, and version is cleared when absent. It also resets output_ended, so a
        // restarted service counts as live again.
        if (parsed->auth && parsed->port) {
            state.kb_data.with([&](KbServerData& d) {
                d.token = parsed->auth;
                d.port = parsed->port;
                d.version = parsed->version;
                d.last_line = line;
                d.output_ended = false;
            });
            announce(events, KbStatePayload{true, parsed->port}, log);
            // Runs inside the callback, after the ready announcement, so the hand-over finishes
            // before the next line is taken.
            events.hand_over_master_key();
            return true;
        }
        if (parsed->msg) {
            // An optional code prints as Some(n) or None: code 3 gives "code=Some(3)".
            const std::string code = parsed->code ? fmt::format("Some({})", *parsed->code) : std::string("None");
            write_log(log, fmt::format("[kb] notice (code={}): {}", code, *parsed->msg));
        }
        return true;
    });
    if (fatal) return ReaderEnd::fatal_line;
    if (read) {
        write_log(log, "quorvane_kb stdout 已关闭，进程可能已退出");
    } else {
        write_log(log, fmt::format("读取 quorvane_kb stdout 失败: {}", read.error()));
    }
    emit_kb_disconnected(state, events, log);
    return ReaderEnd::output_ended;
}

// ---- standard error ---------------------------------------------------------------------------

void forward_stderr(int fd, std::string_view program, const LogLine& log) {
    (void)read_lines(fd, [&](const std::string& line) {
        // The read_lines result is discarded, so a read error ends this forwarder without any log
        // line.
        write_log(log, fmt::format("{} stderr: {}", program, line));
        return true;
    });
}

}  // namespace qv::app
