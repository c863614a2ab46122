/*
 * Reads a downloaded file whole and runs the two release checks on its bytes. verify_download
 * compares the SHA-256 digest first and tries the minisign signature only if the digest matches,
 * so a corrupt download reports the digest error. For the signature check, the configured key and
 * the signature each arrive as base64 text. Each must decode to valid UTF-8 and parse as minisign
 * text before the data is verified.
 */
#include "server/sidecar_update/verify.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

std::expected<std::string, std::string> read_downloaded(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The message is taken from errno as the failed open left it.
    if (!in.is_open()) return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream s;
    s << in.rdbuf();
    // Only an unrecoverable read error fails; reaching end of file is the normal way out, and an
    // empty file yields an empty string.
    if (in.bad()) return std::unexpected(std::string("read error"));
    return std::move(s).str();
}

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

AppResult<void> verify_sha256(std::string_view data, std::string_view expected) {
    const std::string digest = crypto::sha256_hex(data);
    const std::string_view want = text::trim(expected);
    bool same = want.size() == digest.size();
    // Lengths must match first, so an empty or truncated expected digest fails. Each expected
    // character is then lowered, so "AB12…" matches a lowercase digest "ab12…".
    for (std::size_t i = 0; same && i < want.size(); ++i) same = lower(want[i]) == digest[i];
    if (!same) return std::unexpected(AppError::message("文件校验失败：sha256 不匹配，下载可能已损坏"));
    return {};
}

AppResult<std::string> base64_to_string(std::string_view text) {
    auto bytes = text::base64_decode(text::trim(text));
    if (!bytes) return std::unexpected(AppError::message("base64 解码失败: invalid base64 text"));
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(AppError::message("内容不是合法 UTF-8"));
    return std::move(*bytes);
}

AppResult<void> verify_signature(std::string_view data, std::string_view signature, std::string_view public_key) {
    // A blank key is reported as not configured before any decoding is attempted.
    if (text::trim(public_key).empty()) return std::unexpected(AppError::message("公钥解析失败: 未配置公钥"));
    auto key_text = base64_to_string(public_key);
    if (!key_text) return std::unexpected(key_text.error());
    auto key = crypto::parse_minisign_public_key(*key_text);
    if (!key) return std::unexpected(AppError::message(fmt::format("公钥解析失败: {}", key.error())));
    auto sig_text = base64_to_string(signature);
    if (!sig_text) return std::unexpected(sig_text.error());
    auto sig = crypto::parse_minisign_signature(*sig_text);
    if (!sig) return std::unexpected(AppError::message(fmt::format("签名解析失败: {}", sig.error())));
    if (!crypto::minisign_verify(*key, *sig, data)) {
        return std::unexpected(AppError::message("签名校验失败：更新包可能已被篡改"));
    }
    return {};
}

AppResult<void> verify_download(std::string_view data, std::string_view sha256, std::string_view signature,
                                std::string_view public_key) {
    if (auto digest = verify_sha256(data, sha256); !digest) return digest;
    return verify_signature(data, signature, public_key);
}

}  // namespace qv::app
