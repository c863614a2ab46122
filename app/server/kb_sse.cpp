/*
 * Streams knowledge-base generation and index rebuilds from the loopback service as server-sent
 * events, and turns each frame into events on the sink. stream_generate and stream_rebuild_indexes
 * both POST through stream_request and record the status in on_head. In on_chunk they either keep
 * error bodies and possible envelope bytes, or cut the stream into frames for handle_frame or
 * handle_rebuild_frame. Once the transfer ends, each one picks what to report from the connection,
 * the status, the read and any refusal envelope. Rebuilds are guarded by the shared kb_rebuilding
 * flag: claim_rebuild sets it and the rebuild stream clears it when it ends. read_rebuild_reply
 * reads a rebuild reply that arrived whole.
 */
#include "server/kb_sse.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

#include "crypto/random.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "json/daemon_response.hpp"
#include "server/client.hpp"
#include "sse/frames.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

namespace {

// A reply that is not an event stream is kept up to this size for the envelope check; an
// envelope is small, so a longer reply is no refusal.
constexpr std::size_t kMaxEnvelopeBytes = 1 << 20;
// Error replies are shown by their first 200 characters; no need to hold more than this.
constexpr std::size_t kMaxErrorBodyBytes = 1 << 20;

bool success_status(int status) { return status >= 200 && status <= 299; }

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Compares only the media type before any ';' parameter, without regard to ASCII case, so
// Text/Event-Stream; charset=utf-8 matches.
bool is_event_stream(const http::Head& head) {
    auto type = head.header("Content-Type");
    if (!type) return false;
    std::string_view t = text::trim(std::string_view(*type).substr(0, type->find(';')));
    constexpr std::string_view want = "text/event-stream";
    if (t.size() != want.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

// A refusal the service sent as its envelope before any stream began: code and message.
std::optional<std::pair<std::int32_t, std::string>> envelope_refusal(std::string_view body) {
    // Codes 200 and 0 count as success. A body that does not parse as an envelope is no refusal,
    // so an ordinary reply never turns into an error.
    auto reply = read_daemon_response<json::RawJson>(body);
    if (!reply || reply->code == 200 || reply->code == 0) return std::nullopt;
    return std::pair(reply->code, std::move(reply->msg));
}

http::Request stream_request(const ConnectionInfo& conn, std::string_view path, std::string body_json) {
    http::Request req{.method = "POST", .url = fmt::format("http://127.0.0.1:{}{}", conn.port, path)};
    // The token is trimmed here as DaemonClient trims it, so a trailing line break never reaches
    // the header.
    req.add_header("Authorization", std::string(text::trim(conn.token)));
    req.set_json(std::move(body_json));
    // Loopback must never go through a proxy of the environment.
    req.proxy = http::ProxyProfile::direct();
    return req;
}

// "\\\\" -> "\\" and "\\n" -> LF in one pass, so an escaped backslash before an n stays a backslash.
std::string unescape_delta(std::string_view s) {
    // Each backslash pair is consumed before its second character can pair again. Backslash then n
    // gives a line feed. Backslash, backslash, n gives a backslash followed by a plain n. A lone
    // backslash at the end stays as it is.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == 'n')) {
            out.push_back(s[i + 1] == 'n' ? '\n' : '\\');
            ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<std::int32_t> parse_code(std::string_view s) {
    // One leading + is accepted, which from_chars alone refuses, and a second + is rejected.
    // Trailing text such as 12x fails the whole parse, so no partial number is ever taken.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

void emit_json_text(shell::EventSink& sink, std::string_view event, const std::string& json_text) {
    sink.emit_all(event, json::Text::from_written(json_text));
}

// A status that reason_phrase has no words for reads as the number followed by <unknown status
// code>.
std::string status_text(int status) {
    const std::string_view reason = http::reason_phrase(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

void emit_error(shell::EventSink& sink, std::string_view task_id, std::int32_t code, std::string_view message) {
    emit_record(sink, kGenerateError, ErrorPayload{std::string(task_id), code, std::string(message)});
}

// Worked cases: code=429 msg=slow down gives 429 with message slow down. code=abc msg=x gives 500
// with message x. Text without the code= prefix gives 500 with the whole data as the message.
FrameError parse_error_data(std::string_view data) {
    constexpr std::string_view prefix = "code=";
    constexpr std::string_view sep = " msg=";
    if (!data.starts_with(prefix)) return {500, std::string(data)};
    std::string_view rest = data.substr(prefix.size());
    const std::size_t at = rest.find(sep);
    FrameError out;
    out.code = parse_code(text::trim(rest.substr(0, at))).value_or(500);
    if (at != std::string_view::npos) out.message = std::string(rest.substr(at + sep.size()));
    return out;
}

bool handle_frame(shell::EventSink& sink, std::string_view task_id, std::string_view frame) {
    // Only the data and event fields are read. Data lines join with a line feed. Comment lines,
    // whose field name is empty, are ignored, as are other fields and lines without a colon.
    std::optional<std::string> event;
    std::string data;
    for (std::size_t start = 0;;) {
        const std::size_t nl = frame.find('\n', start);
        const std::string_view line = frame.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view field = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            if (value.starts_with(' ')) value.remove_prefix(1);
            if (field == "data") {
                if (!data.empty()) data.push_back('\n');
                data.append(value);
            } else if (field == "event") {
                event = std::string(text::trim(value));
            }
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // A frame without an event line is a text delta. done ends the stream, error is reported, and
    // any other named event is dropped.
    if (!event) {
        emit_record(sink, kGenerateDelta, DeltaPayload{std::string(task_id), unescape_delta(data)});
        // Only done returns true, which tells the caller to stop reading.
        return false;
    }
    if (*event == "done") {
        emit_record(sink, kGenerateDone, DonePayload{std::string(task_id)});
        return true;
    }
    if (*event == "error") {
        FrameError e = parse_error_data(data);
        emit_error(sink, task_id, e.code, e.message);
    }
    return false;
}

std::optional<RebuildProgressPayload> read_progress_line(std::string_view json_text) {
    // One JSON object; the array form the records otherwise allow is no progress record.
    if (!json_text.starts_with('{')) return std::nullopt;
    auto record = json::read<RebuildProgressPayload>(json_text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

namespace {

template <class F>
void for_each_progress_line(std::string_view frame, F&& fn) {
    // Unlike handle_frame, every data line is a whole record of its own. Lines ending in CR are
    // accepted, and data spread over several lines is not joined.
    for (std::size_t start = 0; start < frame.size();) {
        const std::size_t nl = frame.find('\n', start);
        std::string_view line = frame.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? frame.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A line that is not a data line, or whose value is not a progress object, is skipped
        // without a word.
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        if (auto record = read_progress_line(text::trim(line.substr(5)))) fn(std::move(*record));
    }
}

}  // namespace

void handle_rebuild_frame(shell::EventSink& sink, std::string_view frame) {
    for_each_progress_line(frame, [&](const RebuildProgressPayload& p) { emit_record(sink, kRebuildProgress, p); });
}

void stream_generate(shell::EventSink& sink, const ConnectionInfo& conn, std::string_view path,
                     std::string_view body_json, std::string_view task_id, const CancelToken& cancel) {
    const http::Request req = stream_request(conn, path, std::string(body_json));
    // Frames are cut on bytes and decoded whole, so a character split between chunks arrives whole.
    sse::FrameSplitter splitter(4 * 1024 * 1024, sse::FrameSplitter::LineEnds::lf_only);
    int status = 0;
    bool maybe_envelope = false;
    bool finished = false;
    std::string kept;

    http::StreamHandlers handlers;
    // The status is known before any chunk arrives. A 2xx reply whose type is not
    // text/event-stream may be a refusal envelope, so its bytes are also kept for a check at the
    // end.
    handlers.on_head = [&](const http::Head& head) {
        status = head.status;
        maybe_envelope = success_status(status) && !is_event_stream(head);
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        // Error bodies are kept for the message and never parsed as frames. The cap is checked
        // before each whole chunk is appended, so kept can pass it by up to one chunk.
        if (!success_status(status)) {
            if (kept.size() < kMaxErrorBodyBytes) kept.append(chunk);
            return true;
        }
        // A possible envelope is still fed to the splitter, so a stream served under another
        // content type still yields its frames.
        if (maybe_envelope && kept.size() < kMaxEnvelopeBytes) kept.append(chunk);
        for (const std::string& bytes : splitter.feed(chunk)) {
            const std::string frame = text::decode_lossy(bytes);
            if (blank(frame)) continue;
            if (handle_frame(sink, task_id, frame)) {
                finished = true;
                // Returning false stops the transfer after done, and finished keeps the end of
                // this function from emitting a second done.
                return false;
            }
        }
        return true;
    };

    auto head = http::stream(req, handlers, cancel);
    // After done or a cancel, nothing more is emitted.
    if (finished || cancel.is_cancelled()) return;
    const DonePayload done{std::string(task_id)};
    if (!head) {
        const http::Error& e = head.error();
        // There are three failures. No head at all is a connection failure. A non-2xx head means
        // the error body broke off. A 2xx head means the stream broke off, and only that case is
        // followed by done.
        if (!e.head_received) {
            emit_error(sink, task_id, kStreamConnectFailed, fmt::format("SSE 连接失败: {}", transport_reason(e, kKbPeer)));
        } else if (!success_status(status)) {
            emit_error(sink, task_id, status, fmt::format("服务返回错误: {}", status_text(status)));
        } else {
            emit_error(sink, task_id, kStreamReadFailed, fmt::format("读取流失败: {}", http::failure_text(e)));
            emit_record(sink, kGenerateDone, done);
        }
        return;
    }
    // A completed non-2xx reply is shown with at most its first 200 code points.
    if (!success_status(status)) {
        const std::string body = text::decode_lossy(kept);
        if (body.empty()) {
            emit_error(sink, task_id, status, fmt::format("服务返回错误: {}", status_text(status)));
        } else {
            emit_error(sink, task_id, status,
                       fmt::format("服务返回错误({}): {}", status_text(status), text::cut_code_points(body, 200)));
        }
        return;
    }
    // Text after the last blank line is an unfinished frame and is dropped.
    if (maybe_envelope) {
        // A refusal envelope adds an error before the done; a successful envelope adds only the
        // done.
        if (auto refusal = envelope_refusal(kept)) emit_error(sink, task_id, refusal->first, refusal->second);
    }
    emit_record(sink, kGenerateDone, done);
}

std::string spawn_stream(TaskThreads& tasks, shell::EventSink& sink, const ConnectionInfo& conn, std::string path,
                         std::string body_json) {
    // The id is created here and returned at once, before the task runs, so events that arrive
    // later can be matched to it. A task that cannot start still reports its error under this id.
    std::string task_id = crypto::uuid_v4();
    const bool started =
        tasks.spawn([&sink, conn, path = std::move(path), body = std::move(body_json), task_id](const CancelToken& c) {
            stream_generate(sink, conn, path, body, task_id, c);
        });
    if (!started) emit_error(sink, task_id, kStreamConnectFailed, "SSE 连接失败: 无法启动流任务");
    return task_id;
}

// Only one caller succeeds while the flag is false. stream_rebuild_indexes clears the flag it is
// given when it ends, and until then every further claim fails.
bool claim_rebuild(AppState& state) {
    bool expected = false;
    return state.kb_rebuilding->compare_exchange_strong(expected, true);
}

void stream_rebuild_indexes(shell::EventSink& sink, const ConnectionInfo& conn,
                            std::shared_ptr<std::atomic<bool>> flag, const CancelToken& cancel, const LogLine& log) {
    // The guard's destructor clears the flag on every return path, including cancel and each
    // error.
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { flag->store(false); }
    } release{std::move(flag)};

    const http::Request req = stream_request(conn, "/api/v1/system/rebuild-indexes", R"({"new_dim":0})");
    sse::FrameSplitter splitter;
    int status = 0;
    bool maybe_envelope = false;
    std::string kept;
    auto handle = [&](const std::string& bytes) {
        const std::string frame = text::decode_lossy(bytes);
        if (!blank(frame)) handle_rebuild_frame(sink, frame);
    };

    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        status = head.status;
        maybe_envelope = success_status(status) && !is_event_stream(head);
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        // A non-2xx body is kept only for the log. A possible envelope is both kept and fed to the
        // splitter.
        if (!success_status(status) || maybe_envelope) {
            if (kept.size() < kMaxEnvelopeBytes) kept.append(chunk);
            if (!success_status(status)) return true;
        }
        for (const std::string& frame : splitter.feed(chunk)) handle(frame);
        return true;
    };

    auto head = http::stream(req, handlers, cancel);
    // A cancelled rebuild emits nothing further; the guard still clears the flag.
    if (cancel.is_cancelled()) return;
    if (!head && !head.error().head_received) {
        write_log(log, fmt::format("[kb-sse] 重建索引连接失败: {}", head.error().message));
        emit_record(sink, kRebuildError,
                    std::string(fmt::format("SSE 连接失败: {}", transport_reason(head.error(), kKbPeer))));
        return;
    }
    if (!success_status(status)) {
        // A body that broke off counts as what arrived of it.
        write_log(log, fmt::format("[kb-sse] HTTP {}: {}", status_text(status), text::decode_lossy(kept)));
        emit_record(sink, kRebuildError, fmt::format("服务返回错误: {}", status_text(status)));
        return;
    }
    // A 2xx stream that broke off reports the break, but does not return, so the progress the
    // splitter still holds is handled below.
    if (!head) {
        write_log(log, fmt::format("[kb-sse] 流读取错误: {}", head.error().message));
        emit_record(sink, kRebuildError, fmt::format("数据流中断: {}", http::failure_text(head.error())));
    }
    // Unlike generation, the text after the last blank line is handled here as one final frame.
    if (auto rest = splitter.finish()) {
        const std::string_view trimmed = text::trim(*rest);
        if (!trimmed.empty()) handle(std::string(trimmed));
    }
    // Only a transfer that completed is checked for a refusal envelope.
    if (head && maybe_envelope) {
        if (auto refusal = envelope_refusal(kept)) emit_record(sink, kRebuildError, refusal->second);
    }
}

// The latest complete record wins and clears any earlier error, while an error that comes after a
// complete is kept beside it. For example, complete then error leaves both set, and error then
// complete leaves only last_complete.
RebuildOutcome read_rebuild_reply(std::string_view body) {
    RebuildOutcome out;
    auto take = [&](RebuildProgressPayload p) {
        if (p.type == "complete") {
            out.last_complete = std::move(p);
            out.last_error.reset();
        } else if (p.type == "error") {
            out.last_error = std::move(p);
        }
    };
    sse::FrameSplitter splitter;
    std::vector<std::string> frames = splitter.feed(body);
    if (auto rest = splitter.finish()) frames.push_back(std::move(*rest));
    for (const std::string& bytes : frames) for_each_progress_line(text::decode_lossy(bytes), take);
    return out;
}

}  // namespace qv::app
