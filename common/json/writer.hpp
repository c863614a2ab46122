#pragma once

// Compact JSON writer. Typed records are written by the codecs of codec.hpp in declaration order;
// free values (nlohmann::json) with object keys in ascending byte order.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv::json {

enum class WriteMode {
    // Replies and results: every field is written, null for an absent one (unless the field is
    // declared written only when present).
    Result,
    // Request bodies: absent fields are left out.
    Body,
};

struct WriteOptions {
    WriteMode mode = WriteMode::Result;
    // Writes <, >, &, U+2028 and U+2029 as \u escapes (replies of the knowledge-base service).
    bool escape_html = false;
};

class Writer {
  public:
    explicit Writer(WriteOptions options = {}) : options_(options) {}

    WriteMode mode() const { return options_.mode; }

    void null();
    void boolean(bool v);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void number(double v);
    void string(std::string_view v);
    void value(const nlohmann::json& v);
    // Members in insertion order.
    void value(const nlohmann::ordered_json& v);
    // JSON text that is already valid, written as it is.
    void raw(std::string_view json_text);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    template <class J>
    void any_value(const J& v);
    void before_value() {
        if (need_comma_) out_.push_back(',');
    }
    void escaped(std::string_view s);

    WriteOptions options_;
    std::string out_;
    bool need_comma_ = false;
};

}  // namespace qv::json
