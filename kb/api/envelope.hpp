#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "api/router.hpp"
#include "errors/error.hpp"
#include "json/codec.hpp"

namespace qv::kb::api {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";

// {code, msg, data} with HTTP 200; the outcome is in `code`.
void reply(Context& c, int code, std::string_view msg, const nlohmann::ordered_json& data = nullptr);
void ok(Context& c, const nlohmann::ordered_json& data = nullptr);

// The envelope around its `data`, written in one pass: `begin_envelope`, the data's value, `send_envelope`.
json::Writer begin_envelope(int code, std::string_view msg);
void send_envelope(Context& c, json::Writer& w);

// Success with data written by its codec: a record, a list of records, a `Listed` page.
template <class T>
void ok_data(Context& c, const T& data) {
    json::Writer w = begin_envelope(200, "ok");
    json::write_to(w, data);
    send_envelope(c, w);
}
void bad_request(Context& c);
void not_found(Context& c);
// 425: a precondition (master key, provider configuration) is missing.
void notice(Context& c, std::string_view text);
// 500 with the error's full text.
void failed(Context& c, const Error& e);

// A failed provider call: the classified code and "[provider/kind] message"; a failure that is not
// a provider's (code 500) as `failed`. No error is success.
void failed_typed(Context& c, const Error* e);

// The body as a JSON object, or nullopt when it is not one.
std::optional<nlohmann::json> json_body(const Context& c);
// A member found by name without regard to case, as the service's request records bind.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name);

}  // namespace qv::kb::api
