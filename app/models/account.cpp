/*
 * Turns the daemon's account record into the interface's form, normalising loosely typed ids and
 * flags on the way.
 */
#include "models/account.hpp"

#include <charconv>
#include <utility>

namespace qv::app {

std::optional<std::uint64_t> unsigned_id(const nlohmann::json& value) {
    // The reader holds non-negative integers as unsigned; negatives, fractions, exponents and
    // numbers past 64 bits arrive as other number types.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (!value.is_string()) return std::nullopt;
    std::string_view s = value.get_ref<const std::string&>();
    // A text id may carry one leading "+": "+42" gives 42, while "-1", "+" and "" give none.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Digits past 64 bits make from_chars report out of range, so "18446744073709551616" is no id.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

std::optional<std::string> flags_text(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    // Example: the number 5 becomes "5", and the text "a" stays "a".
    return json::write(value);
}

// Moves each field across. updated_at is dropped, the three platform fields stay empty without a
// platform, and missing categories leave an empty list.
Account Account::from(AccountRaw raw) {
    Account out;
    out.id = raw.id;
    out.name = std::move(raw.name);
    out.avatar = std::move(raw.avatar);
    out.login = raw.login;
    out.host = std::move(raw.host);
    out.manager_addr = std::move(raw.manager_addr);
    out.login_time = std::move(raw.login_time);
    out.created_at = std::move(raw.created_at);
    out.platform_id = raw.platform_id;
    out.sort = raw.sort;
    out.fingerprint = unsigned_id(raw.fingerprint);
    out.flags = flags_text(raw.flags);
    out.proxy_id = unsigned_id(raw.proxy_id);
    if (raw.platform) {
        out.platform_name = std::move(raw.platform->name);
        out.platform_icon = std::move(raw.platform->icon);
        out.plat_type = std::move(raw.platform->plat_type);
    }
    if (raw.categories) out.categories = std::move(*raw.categories);
    out.remark = std::move(raw.remark);
    return out;
}

}  // namespace qv::app
