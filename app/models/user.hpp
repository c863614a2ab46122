#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.hpp"

// The signed-in user as the automation daemon returns it, and the user's browser and data-sync
// settings. Both are the daemon's; the application reads them, passes them on unchanged in shape and
// sends the settings back when the user changes one.
namespace qv::app {

// The address the daemon fetches through a proxy to check it, until the user picks another. The
// interface's settings store starts from the same value.
inline constexpr std::string_view kDefaultProxyCheckAddr = "https://www.baidu.com";
std::string default_proxy_check_addr();

struct SecureInfo {
    std::string open_id;
    bool logged = false;

    friend bool operator==(const SecureInfo&, const SecureInfo&) = default;
};

// Every key may be missing when read (it then takes the member's initial value); null or another
// JSON type is an error. Always written with all five keys.
struct UserSysSettings {
    bool watch_enable = false;
    std::int32_t watch_interval = 30;
    std::int32_t browser_type = 1;
    std::string finger_browser;
    std::string proxy_check_addr = std::string(kDefaultProxyCheckAddr);

    // What `get_user_sys` answers for a user without settings. Unlike a record read without
    // "watchEnable", it has syncing on.
    static UserSysSettings default_record();

    friend bool operator==(const UserSysSettings&, const UserSysSettings&) = default;
};

struct UserInfo {
    std::int64_t id = 0;
    std::string created_at;
    std::string updated_at;
    std::string name;
    std::string avatar;
    std::string open_id;
    SecureInfo secure;
    std::optional<UserSysSettings> set;  // missing or null: absent; written as null

    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::SecureInfo> {
    using T = qv::app::SecureInfo;
    static constexpr std::string_view name = "SecureInfo";
    static inline const auto fields = std::tuple{
        required("openID", &T::open_id),
        required("logged", &T::logged),
    };
};

template <>
struct qv::json::Record<qv::app::UserSysSettings> {
    using T = qv::app::UserSysSettings;
    static constexpr std::string_view name = "UserSysSettings";
    static inline const auto fields = std::tuple{
        defaulted("watchEnable", &T::watch_enable, false),
        defaulted("watchInterval", &T::watch_interval, 30),
        defaulted("browserType", &T::browser_type, 1),
        defaulted("fingerBrowser", &T::finger_browser, std::string()),
        defaulted("proxyCheckAddr", &T::proxy_check_addr, std::string(qv::app::kDefaultProxyCheckAddr)),
    };
};

template <>
struct qv::json::Record<qv::app::UserInfo> {
    using T = qv::app::UserInfo;
    static constexpr std::string_view name = "UserInfo";
    static inline const auto fields = std::tuple{
        required("id", &T::id),
        required("created_at", &T::created_at),
        required("updated_at", &T::updated_at),
        required("name", &T::name),
        required("avatar", &T::avatar),
        required("open_id", &T::open_id),
        required("secure", &T::secure),
        optional("set", &T::set),
    };
};
