#pragma once

// Key-value stores kept as JSON files in the application's data folder.
//
//     KvStores stores(data_dir, qv::system_clock());
//     auto settings = stores.open("settings.json");          // the same store for every opener
//     if (!settings) return fail(settings.error());
//     (*settings)->set("theme", "dark");                    // written about 100 ms later
//     if (auto saved = (*settings)->save(); !saved) ...      // or at once
//
// A store holds one JSON object. Changes are written back automatically a fixed delay after the last
// one (changes within the delay are written together), besides any explicit `save`. Every write
// replaces the whole file atomically.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/clock.hpp"

namespace qv::shell {

// Why a store could not be opened, read or written: the system's error number of the step that
// failed (0 when no system call failed: no data folder, a name outside it) and the step with the
// system's words, for the log. The user is told the cause from the number (`qv::failure_cause`).
struct StoreFailure {
    int error = 0;
    std::string detail;
};

// The per-user data folder of the application: $XDG_DATA_HOME (when absolute) or ~/.local/share,
// then the application's identifier.
std::optional<std::filesystem::path> app_data_dir();

inline constexpr std::string_view kAppIdentifier = "com.quorvane.app";
inline constexpr std::chrono::milliseconds kAutoSaveDelay{100};

class KvStore {
  public:
    struct Options {
        std::chrono::milliseconds auto_save_delay = kAutoSaveDelay;
        // false: no writer thread; the owner calls `save_if_due` (tests with a manual clock).
        bool background = true;
    };

    // Reads `path`. A missing file opens empty. A file that is not one JSON object also opens empty,
    // after being moved aside under a name of its own ("<name>.bak", "<name>.bak.2", ...: every
    // damaged copy is kept) so the next write loses nothing of it; `kept_aside` names it.
    static std::expected<std::unique_ptr<KvStore>, StoreFailure> open(std::filesystem::path path,
                                                                      const Clock& clock, Options options);
    static std::expected<std::unique_ptr<KvStore>, StoreFailure> open(std::filesystem::path path,
                                                                      const Clock& clock) {
        return open(std::move(path), clock, Options{});
    }

    // Writes what is still unsaved.
    ~KvStore();
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Where the damaged file found by the last read (the open or a reload) was kept; none when the
    // file read well or was missing.
    std::optional<std::filesystem::path> kept_aside() const;

    std::optional<nlohmann::json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    std::vector<std::string> keys() const;
    std::vector<nlohmann::json> values() const;
    std::vector<std::pair<std::string, nlohmann::json>> entries() const;
    std::size_t length() const;

    // Each change starts (or restarts) the auto-save delay.
    void set(std::string_view key, nlohmann::json value);
    bool erase(std::string_view key);
    void clear();

    // Replaces the memory with the file's content, dropping unsaved changes.
    std::expected<void, StoreFailure> reload();

    // Writes the whole store now.
    std::expected<void, StoreFailure> save();

    // Sets the entries only once the whole store with them has reached the file: when the write
    // fails, the store keeps what it held, so no reader sees a value the file does not hold and no
    // later automatic save writes what the caller was told was not saved.
    std::expected<void, StoreFailure> set_and_save(
        std::vector<std::pair<std::string, nlohmann::json>> entries);

    // Writes when a change is pending and its delay has run out by the clock. Returns whether it wrote.
    bool save_if_due();
    bool save_pending() const;

  private:
    KvStore(std::filesystem::path path, const Clock& clock, Options options, nlohmann::json data);
    void touch();  // caller holds mutex_
    void writer_loop();
    std::expected<void, StoreFailure> write_locked(std::unique_lock<std::mutex>& lock);

    std::filesystem::path path_;
    const Clock& clock_;
    Options options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    nlohmann::json data_;  // always an object
    std::optional<std::filesystem::path> kept_aside_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    std::uint64_t generation_ = 0;  // bumped by every change; a write clears `due_` only if unchanged
    bool stopping_ = false;
    std::mutex write_mutex_;  // one file write at a time, taken without mutex_ held
    std::thread writer_;
};

// One store per file for the whole process: every `open` of the same name returns the same store.
class KvStores {
  public:
    // `data_dir` absent: no usable data folder; every open fails.
    KvStores(std::optional<std::filesystem::path> data_dir, const Clock& clock,
             KvStore::Options options = {});

    // `name` is a file name or a relative path inside the data folder; the folder is created.
    std::expected<std::shared_ptr<KvStore>, StoreFailure> open(std::string_view name);
    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
    // Writes every store's unsaved changes now, for a process that ends without its destructors.
    void save_pending();

  private:
    std::optional<std::filesystem::path> data_dir_;
    const Clock& clock_;
    KvStore::Options options_;
    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<KvStore>> stores_;
};

// The stores of the running application (its data folder, the system clock).
KvStores& app_stores();

}  // namespace qv::shell
