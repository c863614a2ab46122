/*
 * Hands addresses and local paths to the desktop's default handler through GIO.
 */
#include "shell/plugins/opener.hpp"

#include <gio/gio.h>

namespace qv::shell {

std::expected<void, std::string> GioOpener::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    return {};
}

// The path is made absolute first, since only an absolute file name converts to a file URI. That
// URI then goes through open_url and is freed afterwards.
std::expected<void, std::string> GioOpener::open_path(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string text = error != nullptr ? error->message : "invalid path";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    auto result = open_url(uri);
    g_free(uri);
    return result;
}

Opener& app_opener() {
    static GioOpener opener;
    return opener;
}

}  // namespace qv::shell
