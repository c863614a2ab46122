/*
 * FrameSplitter::feed gathers bytes in buffer_ across calls and hands the buffer out as a frame at
 * each second newline in a row. finish returns what is left, and reset clears all state.
 * parse_event_block and data_lines read one frame's lines in two different ways, both after lossy
 * UTF-8 decoding.
 */
#include "sse/frames.hpp"

#include <cstdint>

#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::sse {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> FrameSplitter::feed(std::string_view bytes) {
    std::vector<std::string> frames;
    const bool fold_cr = line_ends_ == LineEnds::any;
    for (char c : bytes) {
        // last_was_cr_ survives between calls, so "a\r" followed by "\n\r\n" still gives the
        // single frame "a".
        if (fold_cr && c == '\n' && last_was_cr_) {
            last_was_cr_ = false;
            continue;  // the LF of a CRLF whose CR was already taken as a line end
        }
        last_was_cr_ = fold_cr && c == '\r';
        char ch = last_was_cr_ ? '\n' : c;
        // The first newline is dropped, so "x\n\n" gives "x". Newlines after a frame's end start a
        // new buffer, so "x\n\n\n\n" gives "x" and then an empty frame.
        if (ch == '\n' && !buffer_.empty() && buffer_.back() == '\n') {
            buffer_.pop_back();
            frames.push_back(std::move(buffer_));
            buffer_.clear();
            continue;
        }
        buffer_ += ch;
        // The piece handed out holds max_frame_bytes_ + 1 bytes. The rest of the long frame starts
        // a new buffer, and overflowed_ stays set until reset.
        if (buffer_.size() > max_frame_bytes_) {
            overflowed_ = true;
            frames.push_back(std::move(buffer_));
            buffer_.clear();
        }
    }
    return frames;
}

std::optional<std::string> FrameSplitter::finish() {
    // Cleared so that an LF at the start of a later feed is not taken as the second half of a
    // CRLF.
    last_was_cr_ = false;
    if (buffer_.empty()) return std::nullopt;
    std::string rest = std::move(buffer_);
    buffer_.clear();
    return rest;
}

void FrameSplitter::reset() {
    buffer_.clear();
    last_was_cr_ = false;
    overflowed_ = false;
}

// For example, "event: msg\ndata: a\ndata:  b" gives event "msg" and data "a\nb".
std::optional<EventBlock> parse_event_block(std::string_view frame) {
    std::string text = text::decode_lossy(frame);
    std::string event;
    std::vector<std::string> data;
    std::string_view rest = text::trim(text);
    while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = text::trim(rest.substr(0, nl));
        if (line.starts_with("event:")) {
            event = std::string(text::trim(line.substr(6)));
        } else if (line.starts_with("data:")) {
            data.emplace_back(text::trim(line.substr(5)));
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (event.empty()) return std::nullopt;
    return EventBlock{std::move(event), join(data, "\n")};
}

std::vector<std::string> data_lines(std::string_view frame) {
    std::string text = text::decode_lossy(frame);
    std::vector<std::string> out;
    std::string_view rest = text;
    while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            // Only one space is removed and nothing is trimmed, so "data:  x" gives " x".
            if (line.starts_with(' ')) line.remove_prefix(1);
            out.emplace_back(line);
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace qv::sse
