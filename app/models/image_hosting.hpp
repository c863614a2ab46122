/*
 * Declares the image-hosting settings: one record per provider, with all four nested in
 * ImageHostingConfig whatever its provider, plus a test result that holds a URL. Shared functions
 * supply the defaults for both the member initializers and the Record tables, so a
 * default-constructed record and one decoded from a reply with missing keys agree. Credentials are
 * optional members marked when_present, so once without_credentials resets them their keys drop
 * out of the output.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/app_error.hpp"
#include "json/codec.hpp"

// The image-hosting settings the daemon keeps. They cross to the daemon and back with every key
// in table order, absent keys taking their defaults; credentials travel only towards the daemon.
namespace qv::app {

// Each is called by both a member initializer and a Record default, so changing one value changes
// both.
std::string default_provider();
std::string default_branch();
std::string default_picgo_base_url();

struct GithubImageHostingConfig {
    std::string owner;
    std::string repo;
    std::string branch = default_branch();
    std::string path_prefix;
    std::string custom_domain;
    bool use_jsdelivr = false;
    std::optional<std::string> token;
    // A plain defaulted flag, read and written like any other setting; nothing here derives it
    // from token.
    bool token_configured = false;
};

struct S3ImageHostingConfig {
    std::string endpoint;
    std::string region;
    std::string bucket;
    std::string path_prefix;
    std::string custom_domain;
    bool force_path_style = false;
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    // session_token has no configured flag of its own, unlike the access key and the secret.
    std::optional<std::string> session_token;
    bool access_key_configured = false;
    bool secret_configured = false;
};

struct SmmsImageHostingConfig {
    std::optional<std::string> token;
    bool token_configured = false;
};

struct PicgoImageHostingConfig {
    // Defaults to an http address on the local loopback.
    std::string base_url = default_picgo_base_url();
};

struct ImageHostingConfig {
    bool enabled = false;
    std::string provider = default_provider();
    GithubImageHostingConfig github;
    S3ImageHostingConfig s3;
    SmmsImageHostingConfig smms;
    PicgoImageHostingConfig picgo;
    // Tri-state: absent, true or false. It is written only when set, so ordinary saves carry no
    // clear_credentials key.
    std::optional<bool> clear_credentials;

    // The record as the interface may see it: every stored credential left out, the flags kept.
    ImageHostingConfig without_credentials() const;
};

struct ImageHostingTestResult {
    // Required, so a test result without url fails to decode.
    std::string url;
};

// The provider must be one of the four names, byte for byte; nothing else is checked.
AppResult<void> validate_config(const ImageHostingConfig& config);

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::GithubImageHostingConfig> {
    using T = qv::app::GithubImageHostingConfig;
    static constexpr std::string_view name = "GithubImageHostingConfig";
    // branch passes its default explicitly, so a missing key gives main rather than an empty
    // string.
    static inline const auto fields = std::tuple{
        defaulted("owner", &T::owner),
        defaulted("repo", &T::repo),
        defaulted("branch", &T::branch, qv::app::default_branch()),
        defaulted("path_prefix", &T::path_prefix),
        defaulted("custom_domain", &T::custom_domain),
        defaulted("use_jsdelivr", &T::use_jsdelivr),
        defaulted("token", &T::token).when_present(),
        defaulted("token_configured", &T::token_configured),
    };
};

template <>
struct qv::json::Record<qv::app::S3ImageHostingConfig> {
    using T = qv::app::S3ImageHostingConfig;
    static constexpr std::string_view name = "S3ImageHostingConfig";
    // The three S3 secrets are left out when empty; endpoint, region, bucket and the flags are
    // always written.
    static inline const auto fields = std::tuple{
        defaulted("endpoint", &T::endpoint),
        defaulted("region", &T::region),
        defaulted("bucket", &T::bucket),
        defaulted("path_prefix", &T::path_prefix),
        defaulted("custom_domain", &T::custom_domain),
        defaulted("force_path_style", &T::force_path_style),
        defaulted("access_key_id", &T::access_key_id).when_present(),
        defaulted("secret_access_key", &T::secret_access_key).when_present(),
        defaulted("session_token", &T::session_token).when_present(),
        defaulted("access_key_configured", &T::access_key_configured),
        defaulted("secret_configured", &T::secret_configured),
    };
};

template <>
struct qv::json::Record<qv::app::SmmsImageHostingConfig> {
    using T = qv::app::SmmsImageHostingConfig;
    static constexpr std::string_view name = "SmmsImageHostingConfig";
    static inline const auto fields = std::tuple{
        defaulted("token", &T::token).when_present(),
        defaulted("token_configured", &T::token_configured),
    };
};

template <>
struct qv::json::Record<qv::app::PicgoImageHostingConfig> {
    using T = qv::app::PicgoImageHostingConfig;
    static constexpr std::string_view name = "PicgoImageHostingConfig";
    // A missing base_url falls back to default_picgo_base_url, not to an empty string.
    static inline const auto fields = std::tuple{
        defaulted("base_url", &T::base_url, qv::app::default_picgo_base_url()),
    };
};

template <>
struct qv::json::Record<qv::app::ImageHostingConfig> {
    using T = qv::app::ImageHostingConfig;
    static constexpr std::string_view name = "ImageHostingConfig";
    // Each provider record defaults to a default-constructed one. So a reply with no github key
    // still yields branch main, and one with no picgo key yields the default PicGo address.
    static inline const auto fields = std::tuple{
        defaulted("enabled", &T::enabled),
        defaulted("provider", &T::provider, qv::app::default_provider()),
        defaulted("github", &T::github, qv::app::GithubImageHostingConfig{}),
        defaulted("s3", &T::s3, qv::app::S3ImageHostingConfig{}),
        defaulted("smms", &T::smms, qv::app::SmmsImageHostingConfig{}),
        defaulted("picgo", &T::picgo, qv::app::PicgoImageHostingConfig{}),
        defaulted("clear_credentials", &T::clear_credentials).when_present(),
    };
};

template <>
struct qv::json::Record<qv::app::ImageHostingTestResult> {
    using T = qv::app::ImageHostingTestResult;
    static constexpr std::string_view name = "ImageHostingTestResult";
    static inline const auto fields = std::tuple{required("url", &T::url)};
};
