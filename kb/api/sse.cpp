/*
 * Formats server-sent-event frames and streams them through httplib's chunked content provider. An
 * SseWriter wraps one DataSink and a shared force-close flag. Once a write fails it stays failed,
 * so every later send and write_frame returns false. stream_events sets headers that keep proxies
 * from caching or buffering the stream, then runs the caller's body once, inside the provider.
 */
#include "api/sse.hpp"

#include <string>

namespace qv::kb::api {

bool SseWriter::send(std::string_view data, std::string_view event) {
    if (!open()) return false;
    std::string frame;
    frame.reserve(data.size() + event.size() + 16);
    if (!event.empty()) frame.append("event: ").append(event).append("\n");
    std::size_t start = 0;
    // For example, data "a\nb" with event "x" becomes "event: x\ndata: a\ndata: b\n\n". Empty data
    // still gives one "data: " line.
    while (true) {
        std::size_t nl = data.find('\n', start);
        frame.append("data: ").append(data.substr(start, nl == std::string_view::npos ? data.npos : nl - start));
        frame.append("\n");
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    frame.append("\n");
    // failed_ is sticky: it is never reset, so one failed write closes the writer for good.
    if (!sink_.write(frame.data(), frame.size())) failed_ = true;
    return !failed_;
}

bool SseWriter::write_frame(std::string_view frame) {
    if (!open()) return false;
    if (!sink_.write(frame.data(), frame.size())) failed_ = true;
    return !failed_;
}

std::string generation_data_frame(std::string_view text) {
    std::string frame = "data: ";
    frame.reserve(text.size() + 8);
    // For example, the text a\b followed by a line feed and c becomes the frame "data: a\\b\nc",
    // written as literal characters on one line.
    for (char c : text) {
        if (c == '\\') frame += "\\\\";
        else if (c == '\n') frame += "\\n";
        else frame += c;
    }
    frame += "\n\n";
    return frame;
}

std::string generation_error_frame(std::int64_t code, std::string_view msg) {
    std::string one_line(msg);
    // Line feeds become spaces, so the message stays on the single data line of the frame.
    for (char& c : one_line) {
        if (c == '\n') c = ' ';
    }
    return "event: error\ndata: code=" + std::to_string(code) + " msg=" + one_line + "\n\n";
}

void stream_events(httplib::Response& res, const std::atomic<bool>& force_closed,
                   std::function<void(SseWriter&)> body) {
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    res.set_header("X-Accel-Buffering", "no");
    // Held by a shared pointer so that every copy of the provider callback shares one body rather
    // than copying it.
    auto shared_body = std::make_shared<std::function<void(SseWriter&)>>(std::move(body));
    // force_closed is captured by reference, so the flag must outlive the stream.
    res.set_chunked_content_provider("text/event-stream", [shared_body, &force_closed](std::size_t, httplib::DataSink& sink) {
        SseWriter writer(sink, force_closed);
        (*shared_body)(writer);
        // The whole body runs within this single provider call. A force-closed stream is not
        // marked done, and the callback returns false.
        if (!force_closed.load()) sink.done();
        return !force_closed.load();
    });
}

}  // namespace qv::kb::api
