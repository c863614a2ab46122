#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/app_error.hpp"
#include "json/codec.hpp"
#include "models/user.hpp"
#include "server/client.hpp"

// Changing the signed-in user's display name and avatar at the automation daemon. Every check runs
// before anything is sent, so a bad name or image leaves the daemon untouched:
//
//     auto change = check_profile_update(args);       // InvalidParam / Message, nothing sent
//     if (!change) return std::unexpected(change.error());
//     DaemonClient client = ...;                       // ServerNotRunning without a daemon token
//     auto user = update_profile(client, *change);     // name, then avatar, then the user read back
//     // the caller stores a copy of *user as the cached user
namespace qv::app {

class CommandRegistry;

inline constexpr std::size_t kAvatarMaxBytes = 5'242'880;
inline constexpr std::size_t kNameMaxChars = 20;

struct UpdateProfileArgs {
    std::optional<std::string> name;
    std::optional<std::string> avatar;  // path of a local image file
};

struct UpdateNameBody {
    std::string name;
};

struct AvatarFile {
    std::string extension;  // lower-cased: jpg, jpeg, png, gif, webp or bmp
    std::string bytes;
};

// What `update_profile` sends, every part already checked.
struct ProfileChange {
    std::optional<std::string> name;  // trimmed
    std::optional<AvatarFile> avatar;
};

// The trimmed name: 1 to 20 Unicode characters.
AppResult<std::string> validate_name(std::string_view name);

// The lower-cased extension of an existing regular file of at most 5 MiB (symbolic links followed).
AppResult<std::string> validate_avatar_path(const std::filesystem::path& path);

// The file's first bytes must be the signature of the format its extension names.
AppResult<void> validate_avatar_magic(std::string_view bytes, std::string_view extension);

// Checks the arguments and reads the image; nothing is sent.
AppResult<ProfileChange> check_profile_update(const UpdateProfileArgs& args);

// POST "/user/name", POST "/user/avatar", GET "/user/info", one after the other, each only when
// needed; the first failure stops the sequence. Returns the user as the daemon now has it.
AppResult<UserInfo> update_profile(const DaemonClient& client, const ProfileChange& change);

// Both steps at once, for callers that already hold a client.
AppResult<UserInfo> update_profile(const DaemonClient& client, const UpdateProfileArgs& args);

// Registers `update_profile`: the checks run first, then the daemon client is taken, then the user
// read back is kept as the cached user.
void install_user_commands(CommandRegistry& registry);

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::UpdateNameBody> {
    static constexpr std::string_view name = "UpdateNameBody";
    static inline const auto fields = std::tuple{
        required("name", &qv::app::UpdateNameBody::name),
    };
};
