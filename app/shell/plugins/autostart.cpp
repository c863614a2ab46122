/*
 * Manages a launch-at-login switch as one desktop-entry file in the user's autostart folder.
 * XdgAutostart works out that file's path from a fixed folder or from the environment at each
 * call, and builds the entry text with the program path quoted for the Exec line. enable, disable
 * and is_enabled each act on that one file. app_launch_at_login hands out a single lazily built
 * instance for the running executable.
 */
#include "shell/plugins/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/data_dir.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

std::optional<fs::path> autostart_dir() {
    // A relative or empty XDG_CONFIG_HOME is ignored and the home folder is used instead, as the
    // XDG base-directory rules require.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return fs::path(xdg) / "autostart";
    }
    auto home = qv::home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / "autostart";
}

std::optional<std::string> desktop_exec_quote(const std::string& program) {
    // Quoted always, so no reserved character needs a case of its own. Inside the quotes four
    // characters take a backslash; then the value's own escaping doubles every backslash, and a
    // percent sign is doubled so it is not read as a field code.
    std::string quoted = "\"";
    for (char c : program) {
        const auto u = static_cast<unsigned char>(c);
        // Control characters, line breaks among them, make the whole path refused rather than
        // quoted.
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        switch (c) {
            case '"':
            case '`':
            case '$':
                // Worked example: a path a"b is written as "a\\"b", because the backslash placed
                // before the quote is itself doubled by the value escaping.
                quoted += "\\\\";
                quoted += c;
                break;
            case '\\':
                // One backslash becomes four: two from the quoting rule, each doubled again by the
                // value escaping, so C:\x is written as "C:\\\\x".
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

XdgAutostart::XdgAutostart(std::string name, fs::path program, std::optional<fs::path> folder)
    : name_(std::move(name)), program_(std::move(program)), folder_(std::move(folder)) {}

std::expected<fs::path, std::string> XdgAutostart::entry_path() const {
    // A folder given at construction wins; otherwise the environment is read again, so a changed
    // HOME or XDG_CONFIG_HOME takes effect at the next call.
    auto folder = folder_ ? folder_ : autostart_dir();
    if (!folder) return std::unexpected(std::string("no autostart folder: HOME is not set"));
    return *folder / (name_ + ".desktop");
}

std::expected<std::string, std::string> XdgAutostart::entry_text() const {
    auto exec = desktop_exec_quote(program_.string());
    if (!exec)
        return std::unexpected("the program path cannot be started from an autostart entry: " +
                               program_.string());
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + name_ + "\n";
    text += "Comment=" + name_ + " startup script\n";
    text += "Exec=" + *exec + "\n";
    text += "StartupNotify=false\n";
    text += "Terminal=false\n";
    return text;
}

std::expected<void, std::string> XdgAutostart::enable() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    auto text = entry_text();
    if (!text) return std::unexpected(text.error());
    std::error_code ec;
    // The autostart folder may not exist yet on a fresh account; create_directories also succeeds
    // when the folder is already there.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + path->parent_path().string() + ": " + ec.message());
    return qv::write_file_atomic(*path, *text);
}

std::expected<void, std::string> XdgAutostart::disable() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);  // an entry that is already gone is the goal reached
    if (ec) return std::unexpected("cannot remove " + path->string() + ": " + ec.message());
    return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // Only the file's presence counts: its contents are not compared with the current program
    // path.
    const bool there = fs::exists(*path, ec);
    if (ec) return std::unexpected("cannot reach " + path->string() + ": " + ec.message());
    return there;
}

LaunchAtLogin& app_launch_at_login() {
    // The function-local static is built once, on the first call, with the language's thread-safe
    // initialisation. If /proc/self/exe cannot be read, a bare program name is used, which the
    // desktop would look up on PATH.
    static XdgAutostart autostart = [] {
        std::error_code ec;
        fs::path program = fs::read_symlink("/proc/self/exe", ec);
        if (ec) program = "quorvane";
        return XdgAutostart("Quorvane", program);
    }();
    return autostart;
}

}  // namespace qv::shell
