/*
 * Implements the pull reader declared in reader.hpp. A single cursor `p_` moves forward through
 * the caller's bytes between `begin_` and `end_`. Callers `peek` at the next token, then consume
 * it with a typed read, `skip_value` or `read_any`. Objects and arrays are walked through the
 * `begin_*`/`next_*` pairs, which raise `depth_` on entry and lower it when they meet the closing
 * bracket, up to `max_depth`. String decoding follows the policy, so Strict rejects malformed text
 * while Lenient substitutes U+FFFD. Every failure throws `ReadFailure` from `fail`, which works
 * out the line and column only at that moment.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "text/utf8.hpp"

namespace qv::json {

namespace {

// Only these four bytes count as white space in JSON, so a form feed or vertical tab before a
// value makes `peek` fail with "expected a value".
bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Returns 0 to 15 for a hex digit and -1 for anything else; `hex4` treats -1 as an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The reader keeps only pointers into `text`, so the viewed bytes must outlive it.
Reader::Reader(std::string_view text, ReadOptions options)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

void Reader::fail(std::string_view message) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    throw ReadFailure(fmt::format("{} at line {} column {}", message, line, p_ - line_start));
}

void Reader::fail_value(std::string_view message) const {
    // `fail` never returns, so the field-qualified message below is built only when `set_field`
    // has named a field.
    if (field_.empty()) fail(message);
    fail(fmt::format("{} for field `{}`", message, field_));
}

void Reader::fail_trailing() const {
    fail("trailing characters");
}

void Reader::skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
}

// Classifies by one byte without consuming it. "tx" reports `True` here, and `scan_literal`
// rejects it afterwards.
Reader::Token Reader::peek() {
    skip_ws();
    if (p_ == end_) fail("unexpected end of input while reading a value");
    switch (*p_) {
        case '{':
            return Token::Object;
        case '[':
            return Token::Array;
        case '"':
            return Token::String;
        case 't':
            return Token::True;
        case 'f':
            return Token::False;
        case 'n':
            return Token::Null;
        default:
            if (*p_ == '-' || is_digit(*p_)) return Token::Number;
            fail("expected a value");
    }
}

// Matches byte by byte and checks nothing after the word. For "nullx", the `x` is left for the
// next step, such as `finish` or the `,` check, to reject.
void Reader::scan_literal(std::string_view word) {
    for (char c : word) {
        if (p_ == end_) fail("unexpected end of input while reading a value");
        if (*p_ != c) fail("invalid literal");
        ++p_;
    }
}

bool Reader::take_null() {
    if (peek() != Token::Null) return false;
    scan_literal("null");
    return true;
}

bool Reader::read_bool() {
    const Token t = peek();
    if (t == Token::True) {
        scan_literal("true");
        return true;
    }
    if (t == Token::False) {
        scan_literal("false");
        return false;
    }
    fail_invalid_type("a boolean");
}

// Callers reach this only after `peek` returned `Number`, so `p_` is inside the input. Only digits
// of the integer part go into `magnitude`; a fraction or exponent just clears `integral`.
Reader::Number Reader::scan_number() {
    Number n{p_, p_, true, false, false, 0};
    if (*p_ == '-') {
        n.negative = true;
        ++p_;
    }
    if (p_ == end_) fail("unexpected end of input while reading a number");
    // A lone 0 may be followed by a point or an exponent but not by another digit, so "0.5" passes
    // and "01" fails.
    if (*p_ == '0') {
        ++p_;
        if (p_ < end_ && is_digit(*p_)) fail("invalid number: leading zero");
    } else if (is_digit(*p_)) {
        while (p_ < end_ && is_digit(*p_)) {
            const std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
            // Sets the flag before the wrapping multiply. At 1844674407370955161 a next digit 5
            // still fits (18446744073709551615), but a 6 sets `overflow`, and the flag then stays
            // set.
            if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) n.overflow = true;
            n.magnitude = n.magnitude * 10 + d;
            ++p_;
        }
    } else {
        fail("invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
        n.integral = false;
        ++p_;
        // A point needs at least one digit after it, so "1." fails here.
        if (p_ == end_ || !is_digit(*p_)) fail("invalid number: digit expected after the point");
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        n.integral = false;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !is_digit(*p_)) fail("invalid number: digit expected in the exponent");
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    n.end = p_;
    return n;
}

// Rejects every number with a point or an exponent, even "1.0" or "1e2". The range check for the
// target width is left to `read_integer`.
void Reader::read_integer_raw(std::string_view expected, bool& negative, std::uint64_t& magnitude) {
    if (peek() != Token::Number) fail_invalid_type(expected);
    const Number n = scan_number();
    const std::string_view token(n.begin, static_cast<std::size_t>(n.end - n.begin));
    if (!n.integral)
        fail_value(fmt::format("invalid type: floating point `{}`, expected {}", token, expected));
    if (n.overflow) fail_value(fmt::format("integer `{}` out of range, expected {}", token, expected));
    negative = n.negative;
    magnitude = n.magnitude;
}

double Reader::read_double(std::string_view expected) {
    if (peek() != Token::Number) fail_invalid_type(expected);
    const Number n = scan_number();
    double value = 0;
    // Parses the exact span that `scan_number` validated. Any leftover byte or a range error is
    // reported together with the token text.
    const auto [end, ec] = std::from_chars(n.begin, n.end, value);
    if (ec == std::errc::result_out_of_range || end != n.end) {
        fail_value(fmt::format("number `{}` out of range", std::string_view(n.begin, n.end - n.begin)));
    }
    return value;
}

// Appends to `out` and never clears it. A null `out` only validates and advances, as `skip_value`
// uses it. Plain ASCII runs are copied in bulk, and the loop stops only at a quote, backslash,
// control byte or non-ASCII byte.
void Reader::decode_string(std::string* out) {
    // p_ is just past the opening quote.
    for (;;) {
        const char* run = p_;
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p_;
        }
        if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) fail("unexpected end of input while reading a string");
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return;
        }
        if (c < 0x20) fail("control character in a string");
        if (c >= 0x80) {
            char32_t cp;
            // A positive result is the length of one valid UTF-8 sequence, copied unchanged.
            // Otherwise Lenient appends U+FFFD and steps over `-len` bytes.
            const int len = text::decode_one(reinterpret_cast<const unsigned char*>(p_),
                                             static_cast<std::size_t>(end_ - p_), cp);
            if (len > 0) {
                if (out) out->append(p_, static_cast<std::size_t>(len));
                p_ += len;
            } else {
                if (strict()) fail("invalid UTF-8 in a string");
                if (out) out->append("\xEF\xBF\xBD");
                p_ += -len;
            }
            continue;
        }
        // Escape.
        ++p_;
        if (p_ == end_) fail("unexpected end of input while reading a string");
        const char e = *p_++;
        char simple = 0;
        switch (e) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                break;
            default:
                // Steps back so the reported column points at the bad escape letter.
                --p_;
                fail("invalid escape");
        }
        if (simple) {
            if (out) out->push_back(simple);
            continue;
        }
        // Reads exactly four hex digits. If fewer than four bytes remain, it jumps to the end so
        // the message reports the end of input.
        auto hex4 = [this]() -> char32_t {
            if (end_ - p_ < 4) {
                p_ = end_;
                fail("unexpected end of input while reading a string");
            }
            char32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                const int h = hex_value(*p_);
                if (h < 0) fail("invalid escape");
                v = (v << 4) | static_cast<char32_t>(h);
                ++p_;
            }
            return v;
        };
        char32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
                const char* save = p_;
                p_ += 2;
                const char32_t low = hex4();
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    if (strict()) fail("lone leading surrogate in an escape");
                    p_ = save;  // the second escape is read on its own
                    cp = 0xFFFD;
                }
            } else {
                if (strict()) fail("lone leading surrogate in an escape");
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (strict()) fail("lone trailing surrogate in an escape");
            cp = 0xFFFD;
        }
        if (out) text::append_utf8(*out, cp);
    }
}

// After `peek`, `p_` is on the opening quote, and `decode_string` expects to start just past it.
void Reader::read_string(std::string& out) {
    if (peek() != Token::String) fail_invalid_type("a string");
    ++p_;
    decode_string(&out);
}

// A key with no escape, control byte or non-ASCII byte is returned as a view into the input. Any
// other key is decoded into `scratch_`, which the next such key overwrites.
std::string_view Reader::read_key() {
    // p_ is at the opening quote. Plain keys are viewed in place.
    ++p_;
    const char* start = p_;
    while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            const std::string_view key(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return key;
        }
        if (c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
    }
    // Rewinds to the key's start so the whole key is decoded, including the plain bytes already
    // scanned.
    p_ = start;
    scratch_.clear();
    decode_string(&scratch_);
    return scratch_;
}

// With the default 127, the 127th nested container is accepted and the 128th fails. Only the
// closing-bracket branches of `next_member`/`next_element` lower the count again.
void Reader::enter() {
    if (++depth_ > options_.max_depth) fail("recursion limit exceeded");
}

void Reader::expect(char c, std::string_view what) {
    skip_ws();
    if (p_ == end_) fail("unexpected end of input");
    if (*p_ != c) fail(fmt::format("expected {}", what));
    ++p_;
}

void Reader::begin_object() {
    if (peek() != Token::Object) fail_invalid_type("a map");
    enter();
    ++p_;
}

// `first` must be true on the first call for each object. Between calls the caller must consume
// exactly one value, or the `,` check fails. On `}`, the depth taken by `begin_object` is
// released.
bool Reader::next_member(bool& first, std::string_view& key) {
    skip_ws();
    if (p_ == end_) fail("unexpected end of input while reading an object");
    if (*p_ == '}') {
        ++p_;
        --depth_;
        return false;
    }
    if (!first) {
        if (*p_ != ',') fail("expected `,` or `}`");
        ++p_;
        skip_ws();
        if (p_ == end_) fail("unexpected end of input while reading an object");
    }
    // `first` is false here only after a comma. So `}` in this position, as in {"a":1,}, is
    // reported as a trailing comma.
    if (*p_ != '"') fail(first || *p_ != '}' ? "expected a key in double quotes" : "trailing comma");
    first = false;
    key = read_key();
    expect(':', "`:`");
    return true;
}

void Reader::begin_array() {
    if (peek() != Token::Array) fail_invalid_type("a sequence");
    enter();
    ++p_;
}

// Follows the same protocol as `next_member`, without keys. For [1,] the check after the comma
// reports the trailing comma.
bool Reader::next_element(bool& first) {
    skip_ws();
    if (p_ == end_) fail("unexpected end of input while reading an array");
    if (*p_ == ']') {
        ++p_;
        --depth_;
        return false;
    }
    if (!first) {
        if (*p_ != ',') fail("expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') fail("trailing comma");
    }
    first = false;
    return true;
}

// Pushes the expected closing byte for each container opened, so the stack string mirrors the
// nesting. This path never calls `enter`, so `max_depth` does not limit it.
void Reader::skip_value() {
    // Iterative, so a deep value under a key nobody reads cannot exhaust the stack.
    std::string stack;
    for (;;) {
        switch (peek()) {
            case Token::String:
                ++p_;
                decode_string(nullptr);
                break;
            case Token::Number:
                scan_number();
                break;
            case Token::True:
                scan_literal("true");
                break;
            case Token::False:
                scan_literal("false");
                break;
            case Token::Null:
                scan_literal("null");
                break;
            // An empty object is a complete value at once. Otherwise the first key and colon are
            // read, and the loop continues to read the member's value.
            case Token::Object:
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    break;
                }
                stack.push_back('}');
                if (p_ == end_) fail("unexpected end of input while reading an object");
                if (*p_ != '"') fail("expected a key in double quotes");
                ++p_;
                decode_string(nullptr);
                expect(':', "`:`");
                continue;
            case Token::Array:
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    break;
                }
                stack.push_back(']');
                continue;
        }
        // A value is complete: close containers or move to the next member.
        for (;;) {
            if (stack.empty()) return;
            skip_ws();
            if (p_ == end_) fail("unexpected end of input");
            if (*p_ == stack.back()) {
                ++p_;
                stack.pop_back();
                continue;
            }
            if (*p_ != ',') fail(stack.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
            ++p_;
            skip_ws();
            if (stack.back() == '}') {
                if (p_ == end_) fail("unexpected end of input while reading an object");
                if (*p_ != '"') fail(*p_ == '}' ? "trailing comma" : "expected a key in double quotes");
                ++p_;
                decode_string(nullptr);
                expect(':', "`:`");
            } else if (p_ < end_ && *p_ == ']') {
                fail("trailing comma");
            }
            break;
        }
    }
}

// Recurses through `begin_object`/`begin_array`, so nesting is bounded by `max_depth`. Assigning
// by key makes the last repeated key win.
void Reader::read_any(nlohmann::json& out) {
    switch (peek()) {
        case Token::Null:
            scan_literal("null");
            out = nullptr;
            return;
        case Token::True:
            scan_literal("true");
            out = true;
            return;
        case Token::False:
            scan_literal("false");
            out = false;
            return;
        case Token::String: {
            std::string s;
            ++p_;
            decode_string(&s);
            out = std::move(s);
            return;
        }
        case Token::Number: {
            const Number n = scan_number();
            // A non-negative integer that fits stays unsigned and a negative one down to INT64_MIN
            // becomes signed. Anything else, including an overflowed integer, becomes a double.
            if (n.integral && !n.overflow) {
                if (!n.negative) {
                    out = n.magnitude;
                    return;
                }
                if (n.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                    // For -9223372036854775808 the magnitude is 2^63, which has no positive int64
                    // form. Negating 2^63 - 1 and subtracting 1 avoids that overflow.
                    out = static_cast<std::int64_t>(-static_cast<std::int64_t>(n.magnitude - 1) - 1);
                    return;
                }
            }
            double value = 0;
            const auto [end, ec] = std::from_chars(n.begin, n.end, value);
            if (ec == std::errc::result_out_of_range || end != n.end) {
                fail(fmt::format("number `{}` out of range", std::string_view(n.begin, n.end - n.begin)));
            }
            out = value;
            return;
        }
        case Token::Object: {
            begin_object();
            out = nlohmann::json::object();
            bool first = true;
            std::string_view key;
            while (next_member(first, key)) {
                std::string k(key);
                nlohmann::json v;
                read_any(v);
                out[std::move(k)] = std::move(v);
            }
            return;
        }
        case Token::Array: {
            begin_array();
            out = nlohmann::json::array();
            bool first = true;
            while (next_element(first)) {
                nlohmann::json v;
                read_any(v);
                out.push_back(std::move(v));
            }
            return;
        }
    }
}

// Call this after the top-level value so that anything but white space after it fails.
void Reader::finish() {
    skip_ws();
    if (p_ != end_) fail_trailing();
}

// Consumes an offending scalar, so the error points just past it; an object or array is left
// unconsumed. A malformed string here fails with its own decoding message instead. A valid string
// is quoted up to its first 64 bytes, followed by "...".
void Reader::fail_invalid_type(std::string_view expected) {
    std::string what;
    switch (peek()) {
        case Token::Null:
            scan_literal("null");
            what = "null";
            break;
        case Token::True:
            scan_literal("true");
            what = "boolean `true`";
            break;
        case Token::False:
            scan_literal("false");
            what = "boolean `false`";
            break;
        case Token::String: {
            std::string s;
            ++p_;
            decode_string(&s);
            what = fmt::format("string \"{}\"", s.size() > 64 ? s.substr(0, 64) + "..." : s);
            break;
        }
        case Token::Number: {
            const Number n = scan_number();
            what = fmt::format("{} `{}`", n.integral ? "integer" : "floating point",
                               std::string_view(n.begin, static_cast<std::size_t>(n.end - n.begin)));
            break;
        }
        case Token::Object:
            what = "map";
            break;
        case Token::Array:
            what = "sequence";
            break;
    }
    fail_value(fmt::format("invalid type: {}, expected {}", what, expected));
}

}  // namespace qv::json
