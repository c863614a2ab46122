#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

namespace qv::kb::api {

// Writes server-sent events into a chunked response. `send` returns false once the client is gone
// or the server is being closed by force; the stream's producer should stop then.
class SseWriter {
public:
    SseWriter(httplib::DataSink& sink, const std::atomic<bool>& force_closed) : sink_(sink), closed_(force_closed) {}
    // One event: optional "event:" line, one "data:" line per line of `data`, a blank line.
    bool send(std::string_view data, std::string_view event = {});
    bool open() const { return !failed_ && !closed_.load() && sink_.is_writable(); }

private:
    httplib::DataSink& sink_;
    const std::atomic<bool>& closed_;
    bool failed_ = false;
};

// Answers `res` with an event stream produced by `body`, run on the request's worker.
void stream_events(httplib::Response& res, const std::atomic<bool>& force_closed,
                   std::function<void(SseWriter&)> body);

}  // namespace qv::kb::api
