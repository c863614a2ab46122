#include "sse/frames.hpp"

#include <cstdint>

namespace qv::sse {
namespace {

// Length of a valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < 2 || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (i >= s.size() || b(i) < 0x80 || b(i) > 0xBF) return 0;
    }
    return n;
}

// Length of the maximal prefix of an invalid sequence that is replaced by one U+FFFD.
std::size_t invalid_prefix(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    std::size_t n = 0;
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    if (i < s.size() && b(i) >= lo && b(i) <= hi) {
        ++i;
        while (i < n && i < s.size() && b(i) >= 0x80 && b(i) <= 0xBF) ++i;
    }
    return i;
}

// Decodes one code point at the start of valid UTF-8.
std::uint32_t code_point(std::string_view s, std::size_t n) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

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
    for (char c : bytes) {
        if (c == '\n' && last_was_cr_) {
            last_was_cr_ = false;
            continue;  // the LF of a CRLF whose CR was already taken as a line end
        }
        last_was_cr_ = (c == '\r');
        char ch = last_was_cr_ ? '\n' : c;
        if (ch == '\n' && !buffer_.empty() && buffer_.back() == '\n') {
            buffer_.pop_back();
            frames.push_back(std::move(buffer_));
            buffer_.clear();
            continue;
        }
        buffer_ += ch;
        if (buffer_.size() > max_frame_bytes_) {
            overflowed_ = true;
            frames.push_back(std::move(buffer_));
            buffer_.clear();
        }
    }
    return frames;
}

std::optional<std::string> FrameSplitter::finish() {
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

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = valid_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, n));
        } else {
            n = invalid_prefix(bytes);
            out += "\xEF\xBF\xBD";
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string_view trim_unicode(std::string_view text) {
    // From the front: whole code points.
    while (!text.empty()) {
        std::size_t n = valid_sequence(text);
        if (n == 0 || !is_white_space(code_point(text, n))) break;
        text.remove_prefix(n);
    }
    // From the back: step to the start of the last code point.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::string_view last = text.substr(start);
        std::size_t n = valid_sequence(last);
        if (n != last.size() || !is_white_space(code_point(last, n))) break;
        text.remove_suffix(n);
    }
    return text;
}

std::optional<EventBlock> parse_event_block(std::string_view frame) {
    std::string text = decode_utf8_lossy(frame);
    std::string event;
    std::vector<std::string> data;
    std::string_view rest = trim_unicode(text);
    while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = trim_unicode(rest.substr(0, nl));
        if (line.starts_with("event:")) {
            event = std::string(trim_unicode(line.substr(6)));
        } else if (line.starts_with("data:")) {
            data.emplace_back(trim_unicode(line.substr(5)));
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (event.empty()) return std::nullopt;
    return EventBlock{std::move(event), join(data, "\n")};
}

std::vector<std::string> data_lines(std::string_view frame) {
    std::string text = decode_utf8_lossy(frame);
    std::vector<std::string> out;
    std::string_view rest = text;
    while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' ')) line.remove_prefix(1);
            out.emplace_back(line);
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace qv::sse
