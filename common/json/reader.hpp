#pragma once

// Pull reader over JSON text (RFC 8259: no comments, no trailing commas). Records are read straight
// from the bytes into typed values by the codecs of codec.hpp; this class only walks tokens, keeps the
// nesting depth and turns every failure into a message ending in " at line L column C".
//
// Failures unwind as `ReadFailure` inside the reader and the codecs only; the public entry points
// (`read<T>`, `read_value`, ...) catch it and return `Result`.

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qv::json {

struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Policy {
    // Records from the daemon, IPC arguments and store files: exact keys, a repeated key fails the
    // record, required keys enforced, records also accepted as arrays, invalid UTF-8 refused.
    Strict,
    // Request bodies of the knowledge-base service: keys matched ignoring ASCII case (an exact match
    // first), the last repeated key wins, missing keys and null leave the field's default, records only
    // as objects, invalid UTF-8 in strings becomes U+FFFD. A value of the wrong type still fails.
    Lenient,
};

struct ReadOptions {
    Policy policy = Policy::Strict;
    // Levels of arrays and objects allowed, the outermost value counting as the first.
    int max_depth = 127;
};

class ReadFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Reader {
  public:
    enum class Token { Object, Array, String, Number, True, False, Null };

    explicit Reader(std::string_view text, ReadOptions options = {});

    Policy policy() const { return options_.policy; }
    // Where reading stands (just past what was consumed).
    const char* position() const { return p_; }
    bool strict() const { return options_.policy == Policy::Strict; }

    // Skips white space and tells what the next value is; fails at the end of input or on a byte
    // that starts no value.
    Token peek();
    // Consumes a null if one comes next.
    bool take_null();

    void read_string(std::string& out);
    bool read_bool();
    double read_double(std::string_view expected = "f64");
    template <class I>
    I read_integer(std::string_view expected);

    // Objects: `begin_object(); bool first = true; while (next_member(first, key)) { read value }`.
    // The key view stays valid until the next read.
    void begin_object();
    bool next_member(bool& first, std::string_view& key);
    void begin_array();
    bool next_element(bool& first);

    // Reads over one value of any depth without building it; it must still be valid JSON.
    void skip_value();
    // Builds a free value; in an object the last of repeated keys wins.
    void read_any(nlohmann::json& out);
    // Only white space may follow the value.
    void finish();

    [[noreturn]] void fail(std::string_view message) const;
    // A value of the wrong type or range: names the record field being read, if any.
    [[noreturn]] void fail_value(std::string_view message) const;
    // The record field whose value is being read (for messages); returns the previous one.
    std::string_view set_field(std::string_view key) { return std::exchange(field_, key); }
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    [[noreturn]] void fail_trailing() const;

  private:
    struct Number {
        const char* begin;
        const char* end;
        bool integral;
        bool negative;
        bool overflow;  // integral but beyond 64 bits
        std::uint64_t magnitude;
    };

    void skip_ws();
    Number scan_number();
    void scan_literal(std::string_view word);
    void enter();
    void expect(char c, std::string_view what);
    std::string_view read_key();
    void decode_string(std::string* out);
    void read_integer_raw(std::string_view expected, bool& negative, std::uint64_t& magnitude);

    const char* begin_;
    const char* p_;
    const char* end_;
    ReadOptions options_;
    int depth_ = 0;
    std::string scratch_;
    std::string_view field_;
};

template <class I>
I Reader::read_integer(std::string_view expected) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    read_integer_raw(expected, negative, magnitude);
    bool fits;
    if constexpr (std::is_signed_v<I>) {
        using U = std::make_unsigned_t<I>;
        const U max = static_cast<U>(std::numeric_limits<I>::max());
        fits = negative ? magnitude <= static_cast<std::uint64_t>(max) + 1 : magnitude <= max;
    } else {
        fits = !negative || magnitude == 0;
        fits = fits && magnitude <= std::numeric_limits<I>::max();
    }
    if (!fits) {
        fail_value(std::string("integer `") + (negative ? "-" : "") + std::to_string(magnitude) +
                   "` out of range, expected " + std::string(expected));
    }
    if constexpr (std::is_signed_v<I>) {
        if (negative) return static_cast<I>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
    return static_cast<I>(magnitude);
}

}  // namespace qv::json
