/*
 * Writes every reply as a {code, msg, data} JSON object sent with HTTP status 200, the outcome
 * carried in `code`. `reply` and the named helpers fix the code and message for common outcomes.
 * `begin_envelope` and `send_envelope` let a caller stream the data value between them, and
 * `member` gives the case-insensitive key lookup used when binding requests.
 */
#include "api/envelope.hpp"

#include <strings.h>

#include "llm/errors.hpp"

namespace qv::kb::api {

// Returned open after the "data" key: exactly one value must be written before `send_envelope`
// closes the object.
json::Writer begin_envelope(int code, std::string_view msg) {
    // Safe inside HTML and script: the page may show any text of a reply.
    json::Writer w({.escape_html = true});
    w.begin_object();
    w.key("code");
    w.integer(code);
    w.key("msg");
    w.string(msg);
    w.key("data");
    return w;
}

void send_envelope(Context& c, json::Writer& w) {
    w.end_object();
    c.res.status = 200;
    c.res.set_content(w.take(), kJsonType);
}

void reply(Context& c, int code, std::string_view msg, const nlohmann::ordered_json& data) {
    json::Writer w = begin_envelope(code, msg);
    w.value(data);
    send_envelope(c, w);
}

void ok(Context& c, const nlohmann::ordered_json& data) { reply(c, 200, "ok", data); }
void bad_request(Context& c) { reply(c, 400, "参数错误"); }
void not_found(Context& c) { reply(c, 404, "not found"); }
void notice(Context& c, std::string_view text) { reply(c, 425, text); }
void failed(Context& c, const Error& e) { reply(c, 500, e.text()); }

// A classified code of 500 goes through `failed`, so it carries the error's full text instead of
// the classified text.
void failed_typed(Context& c, const Error* e) {
    if (e == nullptr) return ok(c);
    const llm::ApiError api = llm::as_api_error(*e);
    if (api.code == 500) return failed(c, *e);
    reply(c, static_cast<int>(api.code), api.text());
}

std::optional<nlohmann::json> json_body(const Context& c) {
    // Parses without exceptions: invalid JSON, arrays and scalars all give nullopt.
    auto j = nlohmann::json::parse(c.req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// An exact key wins; otherwise the first key in the object's iteration order that equals `name`
// ignoring case, so "Content" finds "content".
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key().size() == name.size() && ::strncasecmp(it.key().data(), name.data(), name.size()) == 0) {
            return &it.value();
        }
    }
    return nullptr;
}

}  // namespace qv::kb::api
