#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Server-sent-event framing on bytes. Chunks go in as they arrive; frames come out whole, so a
// CRLF pair or a UTF-8 character split between two chunks changes nothing.
//
//   qv::sse::FrameSplitter splitter;
//   for (auto& chunk : body)
//       for (auto& frame : splitter.feed(chunk))
//           if (auto ev = qv::sse::parse_event_block(frame)) dispatch(ev->event, ev->data);
//   if (auto last = splitter.finish()) ...;     // a final frame without its blank line
namespace qv::sse {

// Cuts a byte stream into frames at blank lines. "\r\n" and a lone "\r" count as "\n"; a
// frame is the (normalised) text before "\n\n". Frames are bytes, still undecoded.
class FrameSplitter {
public:
    enum class LineEnds {
        any,      // CRLF, CR and LF all end a line
        lf_only,  // only "\n\n" separates; a CR stays in the frame's text
    };

    // A frame that grows past `max_frame_bytes` without a blank line is cut there and reported
    // through `overflowed`, so a peer that never sends a blank line cannot fill the memory.
    explicit FrameSplitter(std::size_t max_frame_bytes = 4 * 1024 * 1024, LineEnds line_ends = LineEnds::any)
        : max_frame_bytes_(max_frame_bytes), line_ends_(line_ends) {}

    std::vector<std::string> feed(std::string_view bytes);
    // What is left after the end of the stream (empty when nothing is).
    std::optional<std::string> finish();
    void reset();

    bool overflowed() const { return overflowed_; }

private:
    std::size_t max_frame_bytes_;
    LineEnds line_ends_;
    std::string buffer_;
    bool last_was_cr_ = false;
    bool overflowed_ = false;
};

// A frame of `event:` and `data:` lines. Each line is trimmed of white space (Unicode
// White_Space); the last `event:` line names the event, the `data:` values (trimmed) are joined
// with "\n"; other lines are ignored. A frame without an event name yields nothing.
struct EventBlock {
    std::string event;
    std::string data;
};
std::optional<EventBlock> parse_event_block(std::string_view frame);

// The framing of one event per `data:` line: the value of every line that begins with "data:"
// (after an optional single space), in order; other lines are ignored. A trailing "\r" on a
// line is dropped.
std::vector<std::string> data_lines(std::string_view frame);

}  // namespace qv::sse
