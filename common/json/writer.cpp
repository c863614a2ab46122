/*
 * Builds compact JSON in one string, value by value. Each value writer calls before_value, which
 * adds a comma only when need_comma_ says a value was just finished, then appends its text and
 * sets need_comma_. begin_object, begin_array and key clear it, so a first member, a first element
 * or the value after a colon gets no comma. Nlohmann values are walked recursively by any_value
 * onto the same calls. Nesting is not checked: callers pair each begin with its end and write a
 * key before each member value.
 */
#include "json/writer.hpp"

#include <fmt/format.h>

#include <cmath>

#include "text/utf8.hpp"

namespace qv::json {

void Writer::null() {
    before_value();
    out_.append("null");
    need_comma_ = true;
}

// The text is appended unchecked and counts as one value for the comma logic, so it has to be a
// single complete JSON value.
void Writer::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    need_comma_ = true;
}

void Writer::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
    need_comma_ = true;
}

void Writer::integer(std::int64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    need_comma_ = true;
}

void Writer::number(double v) {
    if (!std::isfinite(v)) {
        null();  // JSON has no NaN or infinity
        return;
    }
    before_value();
    // start marks where this number begins, so the search below looks only at its own text: 3.0
    // formats as "3" and becomes "3.0", while 2.5 stays "2.5".
    const std::size_t start = out_.size();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    // Keep a whole-valued double recognisable as a floating-point number.
    if (out_.find_first_of(".eE", start) == std::string::npos) out_.append(".0");
    need_comma_ = true;
}

void Writer::string(std::string_view v) {
    before_value();
    escaped(v);
    need_comma_ = true;
}

// Bytes below 0x80 go through the switch. A byte from 0x80 up starts a UTF-8 sequence, which is
// copied whole when well formed and replaced by one U+FFFD when ill formed, so the quoted text is
// always valid UTF-8.
void Writer::escaped(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            char32_t cp;
            const int len = text::decode_one(p + i, n - i, cp);
            if (len < 0) {
                out_.append("\xEF\xBF\xBD");
                // decode_one returns minus the length of the ill-formed prefix, which is at least
                // 1, so the loop always moves on.
                i += static_cast<std::size_t>(-len);
                continue;
            }
            if (options_.escape_html && (cp == 0x2028 || cp == 0x2029)) {
                out_.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
            } else {
                out_.append(s.data() + i, static_cast<std::size_t>(len));
            }
            i += static_cast<std::size_t>(len);
            continue;
        }
        switch (c) {
            case '"':
                out_.append("\\\"");
                break;
            case '\\':
                out_.append("\\\\");
                break;
            case '\n':
                out_.append("\\n");
                break;
            case '\r':
                out_.append("\\r");
                break;
            case '\t':
                out_.append("\\t");
                break;
            case '\b':
                out_.append("\\b");
                break;
            case '\f':
                out_.append("\\f");
                break;
            default:
                if (c < 0x20 || (options_.escape_html && (c == '<' || c == '>' || c == '&'))) {
                    out_.append("\\u00");
                    out_.push_back(hex[c >> 4]);
                    out_.push_back(hex[c & 0xF]);
                } else {
                    out_.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out_.push_back('"');
}

void Writer::value(const nlohmann::json& v) { any_value(v); }

void Writer::value(const nlohmann::ordered_json& v) { any_value(v); }

template <class J>
void Writer::any_value(const J& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        // Discarded values, like binary ones below, have no JSON form and are written as null.
        case T::discarded:
            null();
            return;
        case T::boolean:
            boolean(v.template get<bool>());
            return;
        case T::number_integer:
            integer(v.template get<std::int64_t>());
            return;
        case T::number_unsigned:
            unsigned_integer(v.template get<std::uint64_t>());
            return;
        case T::number_float:
            number(v.template get<double>());
            return;
        case T::string:
            string(v.template get_ref<const std::string&>());
            return;
        case T::binary:
            null();
            return;
        case T::array:
            begin_array();
            // Each element goes through the same calls, so the commas between elements come from
            // need_comma_ as for any other value.
            for (const auto& e : v) any_value(e);
            end_array();
            return;
        case T::object:
            // nlohmann::json keeps members in a std::map (ascending byte order), ordered_json as inserted.
            begin_object();
            for (const auto& [k, e] : v.items()) {
                key(k);
                any_value(e);
            }
            end_object();
            return;
    }
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    need_comma_ = false;
}

// before_value puts the comma between members here; clearing need_comma_ after the colon keeps the
// member's value from getting one.
void Writer::key(std::string_view k) {
    before_value();
    escaped(k);
    out_.push_back(':');
    need_comma_ = false;
}

// There is no before_value here: a closing bracket never takes a comma. Setting need_comma_ gives
// the next sibling its comma.
void Writer::end_object() {
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

}  // namespace qv::json
