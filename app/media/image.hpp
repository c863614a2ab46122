#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

// Checks of what the editor hands over: document paths by extension, and pasted images as base64
// with a separate extension.
namespace qv::app {

// Largest decoded image payload accepted, in bytes (10 MiB).
inline constexpr std::size_t kImagePayloadLimit = 10'485'760;

// Full Unicode lower-casing (a Kelvin sign becomes "k"); `text` must be valid UTF-8.
std::string lower_unicode(std::string_view text);

// What follows the last dot of the path's final component; none when that component has no dot
// or only a leading one, or when the extension is not UTF-8. A trailing dot gives the empty text.
std::optional<std::string> path_extension(std::string_view path);

// The path's extension, lower-cased, must be one of `allowed`; otherwise `InvalidParam`
// "不支持的文件格式，仅支持：" with the list.
AppResult<void> check_extension(std::string_view path, std::span<const std::string_view> allowed);

// An extension as the interface sent it: trimmed, leading dots dropped, lower-cased.
std::string clean_image_ext(std::string_view ext);

// The extension an image is stored under: trimmed, leading dots dropped, lower-cased, and "png"
// unless it is one of the six image extensions.
std::string normalize_image_ext(std::string_view ext);

// Strict standard base64 of 1 to 10 MiB of bytes.
AppResult<std::string> decode_image_payload(std::string_view base64);

// Document formats the converter reads, and writes.
inline constexpr std::string_view kImportFormats[] = {"docx", "html", "htm", "rst", "wiki", "mediawiki", "odt", "rtf"};
inline constexpr std::string_view kExportFormats[] = {"docx", "html",      "htm", "rst", "wiki",
                                                      "mediawiki", "odt", "rtf", "tex"};
// The image extensions an upload may carry, in the order the error names them.
inline constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "gif", "webp", "svg"};

bool is_image_extension(std::string_view ext);

}  // namespace qv::app
