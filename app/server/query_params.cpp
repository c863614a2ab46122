/*
 * Turns typed query values into text and joins the builder's pairs into one query string. Each add
 * call appends key/value pairs to `params_` in call order, and `build` reads them back in that
 * order, encoding only the values.
 */
#include "server/query_params.hpp"

#include "text/percent.hpp"

namespace qv::app {

namespace detail {
std::string query_value_text(const std::string& v) {
    return v;
}
// Flags go out as the words "true" and "false", never as 1 or 0.
std::string query_value_text(bool v) {
    return v ? "true" : "false";
}
// Widened first so an 8-bit value reads as a number, not as a character.
std::string query_value_text(std::uint8_t v) {
    return std::to_string(static_cast<unsigned>(v));
}
std::string query_value_text(std::int32_t v) {
    return std::to_string(v);
}
std::string query_value_text(std::uint32_t v) {
    return std::to_string(v);
}
std::string query_value_text(std::int64_t v) {
    return std::to_string(v);
}
std::string query_value_text(std::uint64_t v) {
    return std::to_string(v);
}
}  // namespace detail

QueryParamsBuilder& QueryParamsBuilder::add_multi(std::string_view key,
                                                  std::span<const std::uint64_t> values) {
    // The numbers are written directly, without going through `query_value_text`. For key "aid"
    // and ids {3, 1}, `build` gives "aid=3&aid=1". An empty span adds nothing.
    for (std::uint64_t v : values) params_.emplace_back(std::string(key), std::to_string(v));
    return *this;
}

std::string QueryParamsBuilder::build() const {
    std::string out;
    for (const auto& [key, value] : params_) {
        // The separator goes only before the second and later pairs, so there is no leading '&',
        // and a builder with no pairs yields "".
        if (!out.empty()) out += '&';
        out += key;
        out += '=';
        out += text::percent_encode(value);
    }
    return out;
}

}  // namespace qv::app
