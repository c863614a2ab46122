#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv::kb::api {

// Writes server-sent events into a chunked response. `send` returns false once the client is gone
// or the server is being closed by force; the stream's producer should stop then.
class SseWriter {
public:
    SseWriter(httplib::DataSink& sink, const std::atomic<bool>& force_closed) : sink_(sink), closed_(force_closed) {}
    // One event: optional "event:" line, one "data:" line per line of `data`, a blank line.
    bool send(std::string_view data, std::string_view event = {});
    // A frame written as it stands, then flushed.
    bool write_frame(std::string_view frame);
    bool open() const { return !failed_ && !closed_.load() && sink_.is_writable(); }

private:
    httplib::DataSink& sink_;
    const std::atomic<bool>& closed_;
    bool failed_ = false;
};

// Frames of the generation streams. A data frame carries one piece of text on one line: every
// backslash is doubled and every line feed written as backslash-n, so the reader can undo both.
std::string generation_data_frame(std::string_view text);
inline constexpr std::string_view kGenerationDoneFrame = "event: done\ndata: ok\n\n";
// "event: error\ndata: code=<code> msg=<msg>\n\n", the message's line feeds as spaces.
std::string generation_error_frame(std::int64_t code, std::string_view msg);

// Answers `res` with an event stream produced by `body`, run on the request's worker.
void stream_events(httplib::Response& res, const std::atomic<bool>& force_closed,
                   std::function<void(SseWriter&)> body);

}  // namespace qv::kb::api
