#pragma once

// The two checks a downloaded release file must pass: its SHA-256 digest and its minisign
// signature under the release key.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace qv::app {

// A downloaded file, whole, for the checks; the error is the system's text.
std::expected<std::string, std::string> read_downloaded(const std::filesystem::path& path);

AppResult<void> verify_sha256(std::string_view data, std::string_view expected);
// Strict standard base64 (surrounding white space allowed), then UTF-8.
AppResult<std::string> base64_to_string(std::string_view text);
// `public_key` is the base64 of a minisign public-key file; empty means none was configured.
AppResult<void> verify_signature(std::string_view data, std::string_view signature, std::string_view public_key);
// Both checks, the digest first.
AppResult<void> verify_download(std::string_view data, std::string_view sha256, std::string_view signature,
                                std::string_view public_key);

}  // namespace qv::app
