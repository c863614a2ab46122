#pragma once

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>
#include <string>

#include "api/envelope.hpp"
#include "json/codec.hpp"
#include "knowledge/store.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::api {

inline constexpr const char* kDuplicateMsg = "文章已存在（content_hash 重复）";

// Blank by Unicode White_Space, so a text of ideographic spaces is as empty as one of ASCII spaces.
inline bool blank(const std::string& s) { return qv::text::trim(s).empty(); }

// Request records bind by key without regard to case; a value of the wrong type fails the binding,
// an absent or null one leaves the field empty.
struct Binder {
    const nlohmann::json& body;
    bool ok = true;

    void str(const char* key, std::string& out) {
        const nlohmann::json* v = member(body, key);
        if (v == nullptr || v->is_null()) return;
        if (!v->is_string()) ok = false;
        else out = v->get<std::string>();
    }
    void integer(const char* key, std::int64_t& out) {
        const nlohmann::json* v = member(body, key);
        if (v == nullptr || v->is_null()) return;
        if (!v->is_number_integer() && !v->is_number_unsigned()) ok = false;
        else out = v->get<std::int64_t>();
    }
    void integer(const char* key, int& out) {
        std::int64_t v = out;
        integer(key, v);
        if (v < INT32_MIN || v > INT32_MAX) ok = false;
        else out = static_cast<int>(v);
    }
    void boolean(const char* key, bool& out) {
        const nlohmann::json* v = member(body, key);
        if (v == nullptr || v->is_null()) return;
        if (!v->is_boolean()) ok = false;
        else out = v->get<bool>();
    }
    void number(const char* key, double& out) {
        const nlohmann::json* v = member(body, key);
        if (v == nullptr || v->is_null()) return;
        if (!v->is_number()) ok = false;
        else out = v->get<double>();
    }
};

// The body as the record T, bound the service's lenient way; nullopt when it does not bind.
template <class T>
std::optional<T> bind_record(const Context& c) {
    auto r = json::read<T>(c.req.body, {.policy = json::Policy::Lenient});
    if (!r) return std::nullopt;
    return std::move(*r);
}

inline void failed_or_not_found(Context& c, const Error& e, const Error& not_found_sentinel) {
    if (e.is(not_found_sentinel)) return not_found(c);
    failed(c, e);
}

}  // namespace qv::kb::api
