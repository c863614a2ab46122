#include "commands/editor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "commands/article_pictures.hpp"
#include "commands/forward.hpp"
#include "crypto/random.hpp"
#include "media/image.hpp"
#include "models/editor.hpp"
#include "server/pandoc.hpp"
#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"
#include "util/atomic_file.hpp"
#include "util/data_dir.hpp"

namespace qv::app {

namespace {

using Json = nlohmann::json;

// The whole file, or the errno of the step that failed (EFBIG past `limit`, see `read_descriptor`).
std::expected<std::string, int> read_whole(const FilePath& path, std::uint64_t limit = UINT64_MAX) {
    if (!path.names_file()) return std::unexpected(ENOENT);
    const int fd = ::open(path.text.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return read_descriptor(fd, limit);
}

bool not_found(int err) { return err == ENOENT || err == ENOTDIR; }

std::string os_text(int err) { return std::strerror(err); }

// Writes all of `bytes`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string joined(std::span<const std::string_view> list) {
    std::string out;
    for (std::string_view s : list) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

AppError unsupported_image() {
    return AppError::invalid_param("不支持的图片格式，仅支持：" + joined(kImageExtensions));
}

// The lower-cased extension of a path, when it has one.
std::optional<std::string> lower_extension(std::string_view path) {
    auto ext = path_extension(path);
    if (!ext) return std::nullopt;
    return lower_unicode(*ext);
}

constexpr std::string_view kPicture = "图片";

// Writes `bytes` under a fresh name in the editor image folder and gives the file's path. The file
// appears whole under its name, flushed with the folder, before its path is handed back: an
// article saved with the path never points at an empty or cut-off file, and a write that fails
// leaves nothing behind.
AppResult<std::string> store_in_editor_assets(std::string_view bytes, std::string_view ext,
                                              const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / (crypto::uuid_v4() + "." + std::string(ext));
    if (auto written = replace_file_atomic(file, bytes); !written)
        return std::unexpected(
            AppError::not_saved(kPicture, written.error().error, describe(written.error())));
    return text::decode_lossy(file.string());
}

AppResult<std::filesystem::path> editor_assets_dir() {
    const auto folder = editor_assets_folder();
    if (!folder) return std::unexpected(AppError::message("无法获取用户主目录"));
    const std::filesystem::path& dir = *folder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            AppError::not_saved(kPicture, ec.value(), "create " + dir.string() + ": " + ec.message()));
    return dir;
}

AppResult<std::string> read_image(const FilePath& source) {
    auto bytes = read_whole(source);
    if (!bytes) {
        if (not_found(bytes.error())) return std::unexpected(AppError::file_not_found(source.text));
        return std::unexpected(AppError::message("读取图片失败: " + os_text(bytes.error())));
    }
    return std::move(*bytes);
}

// One part named "file" with the file name and no content type of its own.
AppResult<json::Text> upload(const DaemonClient& daemon, std::string file_name, std::string bytes) {
    http::Multipart form;
    form.add_file("file", std::move(file_name), std::move(bytes));
    auto url = require_data(daemon.post_multipart<std::string>("/pix/upload", std::move(form)), "daemon 未返回图片地址");
    if (!url) return std::unexpected(url.error());
    return Json(std::move(*url));
}

AppResult<json::Text> save_image_bytes(const Args& args) {
    auto bytes = decode_image_payload(args.get<std::string>("data"));
    if (!bytes) return std::unexpected(bytes.error());
    const std::string ext = normalize_image_ext(args.get<std::string>("ext"));
    auto dir = editor_assets_dir();
    if (!dir) return std::unexpected(dir.error());
    auto path = store_in_editor_assets(*bytes, ext, *dir);
    if (!path) return std::unexpected(path.error());
    return Json(std::move(*path));
}

AppResult<json::Text> save_image(const Args& args) {
    const FilePath source = args.path("sourcePath");
    std::string ext = lower_extension(source.text).value_or("");
    if (!is_image_extension(ext)) ext = "png";
    // The folder is made before the source is read, as a save of a missing file still leaves it.
    auto dir = editor_assets_dir();
    if (!dir) return std::unexpected(dir.error());
    auto bytes = read_image(source);
    if (!bytes) return std::unexpected(bytes.error());
    auto path = store_in_editor_assets(*bytes, ext, *dir);
    if (!path) return std::unexpected(path.error());
    return Json(std::move(*path));
}

AppResult<json::Text> upload_image_bytes(const Args& args, AppState& state) {
    auto bytes = decode_image_payload(args.get<std::string>("data"));
    if (!bytes) return std::unexpected(bytes.error());
    const std::string ext = clean_image_ext(args.get<std::string>("ext"));
    if (!is_image_extension(ext)) return std::unexpected(unsupported_image());
    std::string name = "paste-" + crypto::uuid_v4() + "." + ext;
    auto daemon = daemon_client_from_state(state);
    if (!daemon) return std::unexpected(daemon.error());
    return upload(*daemon, std::move(name), std::move(*bytes));
}

AppResult<json::Text> upload_image_file(const Args& args, AppState& state) {
    const FilePath source = args.path("sourcePath");
    const auto ext = lower_extension(source.text);
    if (!ext || !is_image_extension(*ext)) return std::unexpected(unsupported_image());
    auto bytes = read_image(source);
    if (!bytes) return std::unexpected(bytes.error());
    std::string_view trimmed = source.text;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    if (!text::is_valid_utf8(name)) name = "image." + *ext;
    // After the file is read: a missing file is reported even while the daemon is down.
    auto daemon = daemon_client_from_state(state);
    if (!daemon) return std::unexpected(daemon.error());
    return upload(*daemon, std::move(name), std::move(*bytes));
}

// Pictures of an exported article are read whole, from a file or from the daemon; none of an
// article's pictures comes near this.
constexpr std::uint64_t kPictureLimit = 64ull * 1024 * 1024;
constexpr const char* kPictureTooLarge = "读取文件失败: 文件超过 64MB";
constexpr const char* kPictureRefused = "读取文件失败: 图片地址不在可读取的范围内";

AppResult<json::Text> read_file_base64(const Args& args) {
    const FilePath path = args.path("path");
    auto bytes = read_whole(path, kPictureLimit);
    if (!bytes && bytes.error() == EFBIG) return std::unexpected(AppError::message(kPictureTooLarge));
    if (!bytes) return std::unexpected(AppError::message("读取文件失败: " + os_text(bytes.error())));
    const std::string ext = lower_extension(path.text).value_or("jpg");
    const char* type = ext == "png" ? "image/png" : ext == "gif" ? "image/gif" : ext == "webp" ? "image/webp" : "image/jpeg";
    return Json(std::string("data:") + type + ";base64," + text::base64_encode(*bytes));
}

// The reply's own image type, else the one its name gives.
std::string daemon_file_type(const http::Head& head, std::string_view name) {
    if (auto declared = head.header("Content-Type")) {
        std::string type = text::ascii_lower(text::trim(std::string_view(*declared).substr(0, declared->find(';'))));
        const bool token = std::ranges::all_of(type, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '+' || c == '-' || c == '.';
        });
        if (type.starts_with("image/") && type.size() > 6 && token) return type;
    }
    return picture_type_of_name(name);
}

// A picture the daemon stored, by its name alone. The whole read is bounded in time: a route that
// never ends its reply cannot hold an export.
constexpr std::chrono::seconds kDaemonPictureTime{30};

AppResult<json::Text> read_daemon_picture(const std::string& name, AppState& state) {
    auto daemon = daemon_client_from_state(state);
    if (!daemon) return std::unexpected(daemon.error());
    auto reply = daemon->fetch("/files/" + name, kPictureLimit, kDaemonPictureTime);
    if (!reply) {
        if (reply.error().kind == http::ErrorKind::too_large) return std::unexpected(AppError::message(kPictureTooLarge));
        return std::unexpected(daemon->transfer_failed(reply.error()));
    }
    if (reply->head.status < 200 || reply->head.status > 299) {
        return std::unexpected(AppError::message("读取文件失败: HTTP " + std::to_string(reply->head.status) + " " +
                                                 reply->head.reason));
    }
    return Json("data:" + daemon_file_type(reply->head, name) + ";base64," + text::base64_encode(reply->body));
}

AppResult<json::Text> read_local_picture_base64(const std::filesystem::path& path) {
    auto bytes = read_local_picture(path, kPictureLimit);
    if (!bytes && bytes.error() == EFBIG) return std::unexpected(AppError::message(kPictureTooLarge));
    if (!bytes) return std::unexpected(AppError::message("读取文件失败: " + os_text(bytes.error())));
    return Json("data:" + picture_type_of_name(path.string()) + ";base64," + text::base64_encode(*bytes));
}

// An article's picture as a data address: a file the daemon stored or a local file inside the
// asset scope; null for another host's picture, which stays as written; any other address reads
// nothing.
AppResult<json::Text> read_article_picture(const Args& args, AppState& state) {
    const PictureAddress picture = classify_picture_address(args.get<std::string>("address"), home_dir().value_or(""));
    if (picture.kind == PictureKind::daemon_file) return read_daemon_picture(picture.daemon_name, state);
    if (picture.kind == PictureKind::local_file) return read_local_picture_base64(picture.local_path);
    if (picture.kind == PictureKind::remote) return Json(nullptr);
    return std::unexpected(AppError::message(kPictureRefused));
}

AppResult<json::Text> article_picture_addresses(const Args& args) {
    return Json(markdown_picture_addresses(args.get<std::string>("markdown")));
}

AppResult<json::Text> replace_article_pictures(const Args& args) {
    const Json given = args.json("replacements");
    if (!given.is_object()) return std::unexpected(AppError::invalid_param("replacements 必须是对象"));
    std::map<std::string, std::string, std::less<>> replacements;
    for (const auto& [address, next] : given.items()) {
        if (!next.is_string()) return std::unexpected(AppError::invalid_param("replacements 的值必须是文本"));
        replacements.emplace(address, next.get<std::string>());
    }
    return Json(replace_markdown_pictures(args.get<std::string>("markdown"), replacements));
}

// True when the regular file `name` in `dir` (no link followed) holds exactly `bytes`.
bool holds_bytes(int dir, const std::string& name, std::string_view bytes) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
        ::close(fd);
        return false;
    }
    auto held = read_descriptor(fd, bytes.size());
    return held && *held == bytes;
}

// The name "a.png" takes as the `n`th choice: "a.png", "a-2.png", "a-3.png", ...
std::string numbered_name(std::string_view name, int n) {
    if (n == 1) return std::string(name);
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot > 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    return std::string(stem) + "-" + std::to_string(n) + std::string(ext);
}

// Creates a new file in `dir` holding `bytes` under `name` or the first free numbered name after it,
// or takes a file already there with the same bytes; gives the name used. Creation is exclusive,
// so neither a file nor a link standing under a name is ever written through.
std::expected<std::string, int> write_new_file_in(int dir, std::string_view name, std::string_view bytes) {
    constexpr int kNamesTried = 1000;
    for (int n = 1; n <= kNamesTried; ++n) {
        const std::string candidate = numbered_name(name, n);
        const int fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) return std::unexpected(errno);
            if (holds_bytes(dir, candidate, bytes)) return candidate;
            continue;
        }
        int err = write_all(fd, bytes);
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            ::unlinkat(dir, candidate.c_str(), 0);
            return std::unexpected(err);
        }
        return candidate;
    }
    return std::unexpected(EEXIST);
}

// One picture of a Markdown export, written into its folder under `name` or, where a file stands
// there already, under the first free name after it ("a-2.png", ...). A file of the same bytes is
// taken as it is; no other file is ever replaced, and no link standing in the folder is followed.
AppResult<json::Text> write_export_picture(const Args& args) {
    const FilePath folder = args.path("folder");
    const std::string name = args.get<std::string>("name");
    auto bytes = text::base64_decode(args.get<std::string>("data"));
    if (!bytes) return std::unexpected(AppError::invalid_param("文件数据无效（base64 解码失败）"));
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::unexpected(AppError::invalid_param("图片文件名无效"));
    if (folder.text.empty() || !folder.names_file()) return std::unexpected(AppError::message("写入文件失败: " + os_text(ENOENT)));
    std::error_code ec;
    std::filesystem::create_directories(folder.text, ec);
    if (ec) return std::unexpected(AppError::message("创建目录失败: " + ec.message()));
    // A link standing at the folder's name is not followed, as none inside it is.
    const int dir = ::open(folder.text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return std::unexpected(AppError::message("写入文件失败: " + os_text(errno)));
    auto written = write_new_file_in(dir, name, *bytes);
    ::close(dir);
    if (!written) return std::unexpected(AppError::message("写入文件失败: " + os_text(written.error())));
    return Json(std::move(*written));
}

AppResult<json::Text> pandoc_input(const Args& args, AppState& state) {
    const FilePath path = args.path("filePath");
    if (auto ok = check_extension(path.text, kImportFormats); !ok) return std::unexpected(ok.error());
    if (!pandoc::is_installed()) return std::unexpected(AppError::pandoc_not_installed());
    struct stat st {};
    if (!path.names_file()) return std::unexpected(AppError::file_not_found(path.text));
    if (::stat(path.text.c_str(), &st) != 0) {
        if (not_found(errno)) return std::unexpected(AppError::file_not_found(path.text));
        return std::unexpected(AppError::message("检查文件失败: " + os_text(errno)));
    }
    auto daemon = daemon_client_from_state(state);
    if (!daemon) return std::unexpected(daemon.error());
    auto markdown = require_data(daemon->post<std::string>("/pandoc/input", PandocInputBody{path.text}), "daemon 未返回转换结果");
    if (!markdown) return std::unexpected(markdown.error());
    return Json(std::move(*markdown));
}

AppResult<json::Text> pandoc_output(const Args& args, AppState& state) {
    std::string markdown = args.get<std::string>("markdown");
    if (text::trim(markdown).empty()) return std::unexpected(AppError::invalid_param("内容为空，无法导出"));
    if (auto ok = check_extension(args.path("filePath").text, kExportFormats); !ok) return std::unexpected(ok.error());
    if (!pandoc::is_installed()) return std::unexpected(AppError::pandoc_not_installed());
    auto path = path_for_daemon(args, "filePath");
    if (!path) return std::unexpected(path.error());
    auto daemon = daemon_client_from_state(state);
    if (!daemon) return std::unexpected(daemon.error());
    auto ack = daemon->post<PandocOutputAck>("/pandoc/output",
                                             PandocOutputBody{converter_safe_markdown(markdown), std::move(*path)});
    if (!ack) return std::unexpected(ack.error());
    return Json(nullptr);
}

AppResult<json::Text> read_text_file(const Args& args) {
    const FilePath path = args.path("path");
    auto bytes = read_whole(path);
    if (!bytes) {
        if (not_found(bytes.error())) return std::unexpected(AppError::file_not_found(path.text));
        return std::unexpected(AppError::message("读取文件失败: " + os_text(bytes.error())));
    }
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(AppError::invalid_param("文件不是有效的 UTF-8 文本"));
    return Json(std::move(*bytes));
}

std::expected<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_text(errno));
    if (const int err = write_all(fd, content); err != 0) {
        ::close(fd);
        return std::unexpected(os_text(err));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(os_text(errno));
    return {};
}

}  // namespace

std::expected<void, std::string> replace_text_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path target = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::error_code ec;
        target = std::filesystem::canonical(path, ec);
        // A dangling link: opening it creates its target, as a plain write would.
        if (ec) return write_in_place(path, content);
    }
    std::optional<mode_t> mode;
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_text(EISDIR));
        mode = st.st_mode & 07777;
    }
    // A rename would replace a file the user may not write; refuse it as opening it would.
    if (exists && ::access(target.c_str(), W_OK) != 0) return std::unexpected(os_text(errno));
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // A writable file in a folder that takes no new names can still be rewritten where it is.
    if (exists && ::access(folder.c_str(), W_OK | X_OK) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM)) {
        return write_in_place(target, content);
    }
    auto written = replace_file_atomic(target, content, mode);
    if (!written) return std::unexpected(os_text(written.error().error));
    return {};
}

std::optional<std::filesystem::path> editor_assets_folder() {
    const auto data_dir = user_data_dir();
    if (!data_dir) return std::nullopt;
    return *data_dir / "editor-assets";
}

void install_editor_commands(CommandRegistry& registry) {
    registry.set("save_image_bytes", [](const Args& args, AppState&) { return save_image_bytes(args); });
    registry.set("save_image", [](const Args& args, AppState&) { return save_image(args); });
    registry.set("upload_image_bytes_to_daemon", &upload_image_bytes);
    registry.set("upload_image_to_daemon", &upload_image_file);
    registry.set("read_file_base64", [](const Args& args, AppState&) { return read_file_base64(args); });
    registry.set("read_article_picture", &read_article_picture);
    registry.set("article_picture_addresses",
                 [](const Args& args, AppState&) { return article_picture_addresses(args); });
    registry.set("replace_article_pictures",
                 [](const Args& args, AppState&) { return replace_article_pictures(args); });
    registry.set("write_export_picture", [](const Args& args, AppState&) { return write_export_picture(args); });
    registry.set("pandoc_input", &pandoc_input);
    registry.set("pandoc_output", &pandoc_output);
    registry.set("read_text_file_utf8", [](const Args& args, AppState&) { return read_text_file(args); });
    registry.set("write_text_file_utf8", [](const Args& args, AppState&) -> AppResult<json::Text> {
        const FilePath path = args.path("path");
        std::expected<void, std::string> written = std::unexpected(os_text(ENOENT));
        if (path.names_file()) written = replace_text_file(path.text, args.get<std::string>("content"));
        if (!written) return std::unexpected(AppError::message("写入文件失败: " + written.error()));
        return Json(nullptr);
    });
}

}  // namespace qv::app
