/*
 * Runs once at start: first deletes what interrupted saves left in each listed folder and logs
 * each removed name to standard error. It then asks the settings store, the notifications store
 * and the template store whether they kept an unreadable file aside. Each kept copy becomes one
 * warning pushed onto the notification list and one entry in the returned list. A store that fails
 * to open is logged and skipped, and does not count as a kept file.
 */
#include "run/stored_files.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "commands/settings.hpp"
#include "util/atomic_file.hpp"

namespace qv::app {

namespace {

constexpr std::string_view kKeptTitle = "设置文件无法读取";

// One file kept aside: the store's name, the words for what the user now finds instead, and the
// path of the copy. All three are gathered first so that every warning is built the same way.
struct Kept {
    std::string_view file;
    std::string_view left;  // what the user finds in its place
    std::filesystem::path copy;
};

// Opens the named store and asks it for its kept-aside copy. A failure to open is logged and reads
// the same as nothing kept, so one broken store does not stop the start.
std::optional<std::filesystem::path> kept_store(shell::KvStores& stores, std::string_view name) {
    auto store = stores.open(name);
    if (!store) {
        std::fprintf(stderr, "[start] store %.*s cannot be opened: %s\n", static_cast<int>(name.size()),
                     name.data(), store.error().detail.c_str());
        return std::nullopt;
    }
    return (*store)->kept_aside();
}

}  // namespace

std::vector<std::filesystem::path> check_stored_files(const StoredFiles& files) {
    for (const auto& folder : files.folders) {
        for (const auto& name : remove_interrupted_replacements(folder)) {
            std::fprintf(stderr, "[start] removed %s, left by a save that was interrupted\n", name.c_str());
        }
    }
    // Filled in a fixed order (settings, notifications, templates), so the warnings reach the list
    // in that order.
    std::vector<Kept> kept;
    if (auto copy = kept_store(files.stores, kSettingsStore))
        kept.push_back({kSettingsStore, "设置已恢复为默认值", *copy});
    if (auto copy = kept_store(files.stores, kNotificationsStore))
        kept.push_back({kNotificationsStore, "通知列表已清空", *copy});
    if (auto copy = files.templates.kept_aside())
        kept.push_back({kTemplateStoreFile, "指纹模板列表为空", *copy});

    std::vector<std::filesystem::path> out;
    for (const Kept& k : kept) {
        const std::string body =
            fmt::format("{} 无法读取，原文件已保留为 {}；{}", k.file, k.copy.string(), k.left);
        // Stored whether or not a window listens yet: the list is where the user reads it.
        auto pushed = files.notifications.push(NotifKind::Warning, std::string(kKeptTitle), body,
                                               std::nullopt, std::nullopt);
        // A warning that cannot be stored is only logged; the copy is still returned, because the
        // file was kept either way.
        if (!pushed) std::fprintf(stderr, "[start] %s\n", pushed.error().display().c_str());
        out.push_back(k.copy);
    }
    return out;
}

}  // namespace qv::app
