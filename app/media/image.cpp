/*
 * Checks editor input: a path's last-component extension is lower-cased with GLib's Unicode rules
 * and matched against an allow list, an image extension is cleaned and folded onto the six image
 * types, and a base64 image body is decoded and size-checked.
 */
#include "media/image.hpp"

#include <glib.h>

#include <memory>

#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

std::string lower_unicode(std::string_view text) {
    // GLib allocates the lowered copy and the unique_ptr frees it; a null result returns the input
    // unchanged.
    std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    return lowered ? std::string(lowered.get()) : std::string(text);
}

std::optional<std::string> path_extension(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return std::nullopt;
    return std::string(ext);
}

AppResult<void> check_extension(std::string_view path, std::span<const std::string_view> allowed) {
    if (auto ext = path_extension(path)) {
        const std::string lowered = lower_unicode(*ext);
        for (std::string_view a : allowed) {
            // Matching is exact, so entries of `allowed` must already be lower-case.
            if (a == lowered) return {};
        }
    }
    std::string list;
    for (std::string_view a : allowed) {
        if (!list.empty()) list += ", ";
        list += a;
    }
    return std::unexpected(AppError::invalid_param("不支持的文件格式，仅支持：" + list));
}

bool is_image_extension(std::string_view ext) {
    for (std::string_view e : kImageExtensions) {
        if (e == ext) return true;
    }
    return false;
}

std::string clean_image_ext(std::string_view ext) {
    std::string_view s = text::trim(ext);
    while (s.starts_with('.')) s.remove_prefix(1);
    // The text comes from a JSON string, so it is UTF-8; a trimmed view never splits a sequence.
    return lower_unicode(s);
}

std::string normalize_image_ext(std::string_view ext) {
    std::string cleaned = clean_image_ext(ext);
    // Example: " .JPEG " gives "jpeg", while "bmp" and "" both give "png".
    return is_image_extension(cleaned) ? cleaned : std::string("png");
}

AppResult<std::string> decode_image_payload(std::string_view base64) {
    auto bytes = text::base64_decode(base64);
    if (!bytes) return std::unexpected(AppError::invalid_param("图片数据无效（base64 解码失败）"));
    if (bytes->empty()) return std::unexpected(AppError::invalid_param("图片数据为空"));
    // The checks run decode, then empty, then size; the limit is inclusive, so exactly 10485760
    // bytes pass.
    if (bytes->size() > kImagePayloadLimit) return std::unexpected(AppError::invalid_param("图片体积过大（超过 10MB）"));
    return std::move(*bytes);
}

}  // namespace qv::app
