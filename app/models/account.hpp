/*
 * Account shapes exchanged with the automation daemon and the interface. AccountRaw is what the
 * daemon sends: every field may be absent and three are kept as raw JSON. Account::from turns it
 * into the flattened Account the interface receives. Small structs carry the account and OAuth
 * request bodies and the OAuth reply. Each Record specialization names a type and lists its JSON
 * keys, which match the member names, with the member each fills, in the form the json codec reads
 * and writes.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "models/category.hpp"
#include "models/platform.hpp"

// Platform accounts as the automation daemon keeps them, the interface's view of them, and the
// bodies of the account and OAuth requests.
namespace qv::app {

// Every member can be absent; updated_at is read, but Account::from does not carry it over.
struct AccountRaw {
    std::optional<std::uint64_t> id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> name;
    std::optional<std::string> avatar;
    std::optional<bool> login;
    std::optional<std::string> host;
    std::optional<std::string> manager_addr;
    std::optional<std::string> login_time;
    std::optional<std::uint64_t> platform_id;
    std::optional<std::int64_t> sort;
    nlohmann::json fingerprint;  // any value; normalised by `Account::from`
    // Any JSON value; flags_text turns it into text.
    nlohmann::json flags;
    // Any JSON value; unsigned_id keeps it only as a non-negative whole number or a text of
    // digits.
    nlohmann::json proxy_id;
    // Only its name, icon and plat_type reach Account.
    std::optional<PlatformRaw> platform;
    std::optional<std::vector<CategoryRaw>> categories;
    std::optional<std::string> remark;
};

// The interface's view: fingerprint and proxy_id are plain ids, flags is text, the platform is
// flattened into three fields, and categories is always a list.
struct Account {
    std::optional<std::uint64_t> id;
    std::optional<std::string> name;
    std::optional<std::string> avatar;
    std::optional<bool> login;
    std::optional<std::string> host;
    std::optional<std::string> manager_addr;
    std::optional<std::string> login_time;
    std::optional<std::string> created_at;
    std::optional<std::uint64_t> platform_id;
    std::optional<std::int64_t> sort;
    std::optional<std::uint64_t> fingerprint;
    std::optional<std::string> flags;
    std::optional<std::uint64_t> proxy_id;
    std::optional<std::string> platform_name;
    std::optional<std::string> platform_icon;
    std::optional<std::string> plat_type;
    // Empty when the daemon sent no categories.
    std::vector<Category> categories;
    std::optional<std::string> remark;

    static Account from(AccountRaw raw);

    friend bool operator==(const Account&, const Account&) = default;
};

// A non-negative whole number, or a text of one optional "+" and ASCII digits that fits 64 bits;
// anything else (fractions, exponents, signs, blanks, other types) is no id.
std::optional<std::uint64_t> unsigned_id(const nlohmann::json& value);

// The daemon keeps the flags the interface sent; whatever it hands back reaches the interface as
// text: texts unchanged, other values as compact JSON with sorted keys, null as absent.
std::optional<std::string> flags_text(const nlohmann::json& value);

struct LoginAccountBody {
    std::optional<std::string> proxy;
    std::optional<std::uint64_t> aid;
};

struct OAuthUrlBody {
    std::optional<std::string> proxy;
};

// The OAuth reply; error is empty when the daemon sent none.
struct OAuthAuthRes {
    bool authing = false;
    std::string error;

    friend bool operator==(const OAuthAuthRes&, const OAuthAuthRes&) = default;
};

// Both keys must be present, and flags is handed on as whatever JSON it holds.
struct SetFingerprintBody {
    std::uint64_t aid = 0;
    nlohmann::json flags;  // passed through; null stays null
};

struct SetRemarkBody {
    std::string remark;
};

struct SetSortBody {
    // A 32-bit unsigned sort position, unlike the signed 64-bit sort an account reports.
    std::uint32_t sort = 0;
};

struct BindProxyBody {
    std::uint64_t account_id = 0;
    std::uint64_t proxy_id = 0;
};

}  // namespace qv::app

// Every key is read with optional(), matching the all-optional members, so a record with any
// subset of these keys still fits.
template <>
struct qv::json::Record<qv::app::AccountRaw> {
    using T = qv::app::AccountRaw;
    static constexpr std::string_view name = "AccountRaw";
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
        optional("name", &T::name),
        optional("avatar", &T::avatar),
        optional("login", &T::login),
        optional("host", &T::host),
        optional("manager_addr", &T::manager_addr),
        optional("login_time", &T::login_time),
        optional("platform_id", &T::platform_id),
        optional("sort", &T::sort),
        optional("fingerprint", &T::fingerprint),
        optional("flags", &T::flags),
        optional("proxy_id", &T::proxy_id),
        optional("platform", &T::platform),
        optional("categories", &T::categories),
        optional("remark", &T::remark),
    };
};

template <>
struct qv::json::Record<qv::app::Account> {
    using T = qv::app::Account;
    static constexpr std::string_view name = "Account";
    // categories is the only required key, since Account always holds a list, even an empty one.
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("name", &T::name),
        optional("avatar", &T::avatar),
        optional("login", &T::login),
        optional("host", &T::host),
        optional("manager_addr", &T::manager_addr),
        optional("login_time", &T::login_time),
        optional("created_at", &T::created_at),
        optional("platform_id", &T::platform_id),
        optional("sort", &T::sort),
        optional("fingerprint", &T::fingerprint),
        optional("flags", &T::flags),
        optional("proxy_id", &T::proxy_id),
        optional("platform_name", &T::platform_name),
        optional("platform_icon", &T::platform_icon),
        optional("plat_type", &T::plat_type),
        required("categories", &T::categories),
        optional("remark", &T::remark),
    };
};

template <>
struct qv::json::Record<qv::app::LoginAccountBody> {
    using T = qv::app::LoginAccountBody;
    static constexpr std::string_view name = "LoginAccountBody";
    static inline const auto fields = std::tuple{
        optional("proxy", &T::proxy).when_present(),
        optional("aid", &T::aid).when_present(),
    };
};

template <>
struct qv::json::Record<qv::app::OAuthUrlBody> {
    using T = qv::app::OAuthUrlBody;
    static constexpr std::string_view name = "OAuthUrlBody";
    // The proxy is the body's only field, and it may be left out.
    static inline const auto fields = std::tuple{optional("proxy", &T::proxy).when_present()};
};

template <>
struct qv::json::Record<qv::app::OAuthAuthRes> {
    using T = qv::app::OAuthAuthRes;
    static constexpr std::string_view name = "OAuthAuthRes";
    static inline const auto fields = std::tuple{
        required("authing", &T::authing),
        defaulted("error", &T::error),  // missing: ""; null is refused
    };
};

template <>
struct qv::json::Record<qv::app::SetFingerprintBody> {
    using T = qv::app::SetFingerprintBody;
    static constexpr std::string_view name = "SetFingerprintBody";
    static inline const auto fields = std::tuple{
        required("aid", &T::aid),
        required("flags", &T::flags),
    };
};

template <>
struct qv::json::Record<qv::app::SetRemarkBody> {
    using T = qv::app::SetRemarkBody;
    static constexpr std::string_view name = "SetRemarkBody";
    // The remark text is required; this body carries no account id of its own.
    static inline const auto fields = std::tuple{required("remark", &T::remark)};
};

template <>
struct qv::json::Record<qv::app::SetSortBody> {
    using T = qv::app::SetSortBody;
    static constexpr std::string_view name = "SetSortBody";
    static inline const auto fields = std::tuple{required("sort", &T::sort)};
};

template <>
struct qv::json::Record<qv::app::BindProxyBody> {
    using T = qv::app::BindProxyBody;
    static constexpr std::string_view name = "BindProxyBody";
    // Both ids are required 64-bit numbers, the same width as the account and proxy ids that
    // Account reports.
    static inline const auto fields = std::tuple{
        required("account_id", &T::account_id),
        required("proxy_id", &T::proxy_id),
    };
};
