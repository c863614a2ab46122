/*
 * Validates and applies a change to the signed-in user's name and avatar. check_profile_update
 * trims and measures the name. For an avatar it checks the path, size and extension, reads the
 * file under a size bound and compares its first bytes with the format its extension names. Only a
 * fully checked ProfileChange reaches update_profile, which sends the name, then the avatar as a
 * multipart file, then reads the user back, stopping at the first failure.
 */
#include "commands/user.hpp"

#include "commands/forward.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"
#include "util/file_path.hpp"

namespace qv::app {

namespace {

// The limit is shown in whole MiB: 5'242'880 / 1'048'576 gives "5 MB".
AppError too_large() {
    return AppError::invalid_param("图片大小不能超过 " + std::to_string(kAvatarMaxBytes / (1024 * 1024)) + " MB");
}

// Only ASCII letters change, so the bytes of multibyte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// What follows the last dot of the file name; none when the only dot starts the name.
std::string extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return {};
    return ascii_lower(ext);
}

bool is_supported(std::string_view ext) {
    static constexpr std::array<std::string_view, 6> kSupported = {"jpg", "jpeg", "png", "gif", "webp", "bmp"};
    for (std::string_view s : kSupported) {
        if (s == ext) return true;
    }
    return false;
}

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

// Reads at most one byte past the limit, so a file that grew after its check cannot fill memory.
AppResult<std::string> read_avatar(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(AppError::message(std::string("读取图片失败: ") + std::strerror(errno)));
    std::string bytes;
    std::array<char, 64 * 1024> buffer{};
    while (bytes.size() <= kAvatarMaxBytes) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried rather than treated as a failure.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(AppError::message(std::string("读取图片失败: ") + std::strerror(err)));
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked again because the file may have grown since validate_avatar_path looked at its size.
    if (bytes.size() > kAvatarMaxBytes) return std::unexpected(too_large());
    return bytes;
}

}  // namespace

// Whitespace is trimmed before anything is counted, and the length is counted in code points
// rather than bytes. So "  Ann  " gives "Ann", and 20 CJK characters pass even though they take 60
// bytes.
AppResult<std::string> validate_name(std::string_view name) {
    const std::string_view trimmed = text::trim(name);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_param("名字不能为空"));
    if (text::count_code_points(trimmed) > kNameMaxChars) {
        return std::unexpected(AppError::invalid_param("名字长度不能超过 20 个字符"));
    }
    return std::string(trimmed);
}

AppResult<std::string> validate_avatar_path(const std::filesystem::path& path) {
    if (!names_a_file(path.native())) return std::unexpected(AppError::invalid_param("图片文件不存在"));
    std::error_code ec;
    // std::filesystem::status follows symbolic links, so a link to a regular image file is
    // accepted.
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return std::unexpected(AppError::invalid_param("图片文件不存在"));
    if (!std::filesystem::is_regular_file(status)) {
        return std::unexpected(AppError::invalid_param("路径不是有效的文件"));
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(AppError::invalid_param("图片文件不存在"));
    if (size > kAvatarMaxBytes) return std::unexpected(too_large());
    std::string ext = extension_of(path);
    if (!is_supported(ext)) return std::unexpected(AppError::invalid_param("仅支持 jpg/png/gif/webp/bmp 格式的图片"));
    return ext;
}

// An extension outside the five formats leaves ok false and gets the mismatch error. A WebP file
// needs at least 12 bytes, with RIFF at offset 0 and WEBP at offset 8.
AppResult<void> validate_avatar_magic(std::string_view bytes, std::string_view extension) {
    using namespace std::string_view_literals;
    bool ok = false;
    if (extension == "jpg" || extension == "jpeg") {
        ok = starts_with(bytes, "\xFF\xD8\xFF"sv);
    } else if (extension == "png") {
        ok = starts_with(bytes, "\x89PNG\r\n\x1A\n"sv);
    } else if (extension == "gif") {
        ok = starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv);
    } else if (extension == "bmp") {
        ok = starts_with(bytes, "BM"sv);
    } else if (extension == "webp") {
        ok = bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF"sv && bytes.substr(8, 4) == "WEBP"sv;
    }
    if (!ok) return std::unexpected(AppError::invalid_param("文件内容与扩展名不匹配"));
    return {};
}

// The name is checked first, so a bad name fails before the image file is opened.
AppResult<ProfileChange> check_profile_update(const UpdateProfileArgs& args) {
    ProfileChange change;
    if (args.name) {
        auto name = validate_name(*args.name);
        if (!name) return std::unexpected(std::move(name.error()));
        change.name = std::move(*name);
    }
    if (args.avatar) {
        const std::filesystem::path path(*args.avatar);
        auto ext = validate_avatar_path(path);
        if (!ext) return std::unexpected(std::move(ext.error()));
        auto bytes = read_avatar(path);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto fits = validate_avatar_magic(*bytes, *ext);
        if (!fits) return std::unexpected(std::move(fits.error()));
        change.avatar = AvatarFile{std::move(*ext), std::move(*bytes)};
    }
    // Reached only when neither a name nor an avatar was given.
    if (!change.name && !change.avatar) {
        return std::unexpected(AppError::invalid_param("请提供要修改的名字或头像"));
    }
    return change;
}

// The requests are not atomic: when the avatar upload fails after the name was sent, the name
// stays changed at the daemon.
AppResult<UserInfo> update_profile(const DaemonClient& client, const ProfileChange& change) {
    if (change.name) {
        auto sent = client.post<nlohmann::json>("/user/name", UpdateNameBody{*change.name});
        if (!sent) return std::unexpected(std::move(sent.error()));
    }
    if (change.avatar) {
        http::Multipart form;
        // The file is named after the checked extension, such as "avatar.png".
        form.add_file("file", "avatar." + change.avatar->extension, change.avatar->bytes);
        auto sent = client.post_multipart<nlohmann::json>("/user/avatar", std::move(form));
        if (!sent) return std::unexpected(std::move(sent.error()));
    }
    auto user = client.get<UserInfo>("/user/info");
    if (!user) return std::unexpected(std::move(user.error()));
    // An answer with no user data is treated as a failure even though the request succeeded.
    if (!*user) return std::unexpected(AppError::message("获取用户信息失败"));
    return std::move(**user);
}

AppResult<UserInfo> update_profile(const DaemonClient& client, const UpdateProfileArgs& args) {
    auto change = check_profile_update(args);
    if (!change) return std::unexpected(std::move(change.error()));
    return update_profile(client, *change);
}

}  // namespace qv::app

namespace qv::app {

void install_user_commands(CommandRegistry& registry) {
    // The avatar argument is read as a path, and its text is what the checks receive.
    registry.set("update_profile", [](const Args& args, AppState& state) -> AppResult<json::Text> {
        auto avatar = args.optional_path("avatar");
        auto change = check_profile_update(
            {args.optional<std::string>("name"), avatar ? std::optional(std::move(avatar->text)) : std::nullopt});
        if (!change) return std::unexpected(change.error());
        // The checks come before the daemon's connection data is looked at.
        auto daemon = daemon_client_from_state(state);
        if (!daemon) return std::unexpected(daemon.error());
        auto user = update_profile(*daemon, *change);
        // The cached user is replaced only on success; a failure leaves the earlier copy in place.
        if (user) state.server_data.with([&](ServerData& d) { d.user = *user; });
        return to_result(user);
    });
}

}  // namespace qv::app
