#include "util/json_text.hpp"

namespace qv::kb {

std::string to_safe_json(const nlohmann::ordered_json& value) {
    const std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Outside strings compact JSON holds none of these characters, so a plain pass is exact.
    std::string out;
    out.reserve(raw.size() + 16);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qv::kb
