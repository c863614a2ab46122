/*
 * Keeps each store's JSON object in memory behind mutex_ and writes it to its file as a whole.
 * Every change bumps generation_ and sets due_, and a due change reaches the file through the
 * writer thread, an owner calling save_if_due, an explicit save, set_and_save or the destructor.
 * File writes are serialised by write_mutex_, which is always taken before mutex_, and a write
 * clears due_ only when no change came in meanwhile. KvStores hands out one shared store per
 * normalised path inside the data folder, and app_stores holds the process-wide set.
 */
#include "shell/plugins/kv_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/data_dir.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

// Only an absolute XDG_DATA_HOME is used; an unset, empty or relative one falls back to the home
// folder. With no home there is no folder at all, which makes every KvStores::open fail with error
// number 0.
std::optional<fs::path> app_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return fs::path(xdg) / kAppIdentifier;
    }
    auto home = qv::home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / kAppIdentifier;
}

namespace {

StoreFailure system_failure(std::string what, int error) {
    return {error, what + ": " + std::strerror(error)};
}

struct StoreFile {
    nlohmann::json data;
    std::optional<fs::path> kept_aside;
};

// The file's object, or empty for a missing file. A file that is not one JSON object is moved aside.
std::expected<StoreFile, StoreFailure> read_store_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return StoreFile{nlohmann::json::object(), std::nullopt};
        return std::unexpected(system_failure("cannot open " + path.string() + " for reading", errno));
    }
    std::string text;
    char buffer[65536];
    // Reads in 64 KiB chunks until end of file and retries a read interrupted by a signal; any
    // other read error closes the descriptor and fails the open.
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(system_failure("cannot read " + path.string(), err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Parsing without exceptions marks bad text as discarded, so an empty file, a syntax error or
    // valid JSON that is not an object (such as [1] or 42) all take the move-aside path below.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded() && value.is_object()) return StoreFile{std::move(value), std::nullopt};

    // The file is moved before the store opens empty, so the first write cannot overwrite the
    // damaged content; if the move fails, the open fails rather than take that risk.
    auto aside = qv::move_aside(path);
    if (!aside) {
        return std::unexpected(
            system_failure("cannot move the unreadable " + path.string() + " aside", aside.error().error));
    }
    std::cerr << "store " << path.filename().string() << " was not a JSON object; kept as "
              << aside->filename().string() << " and opened empty\n";
    return StoreFile{nlohmann::json::object(), std::move(*aside)};
}

StoreFailure write_failure(const fs::path& path, const qv::AtomicWriteFailure& failure) {
    return {failure.error, path.filename().string() + ": " + qv::describe(failure)};
}

std::string dump(const nlohmann::json& data) {
    std::string text = data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

}  // namespace

// The writer thread already runs once the constructor returns, so kept_aside_ is set under the
// mutex even this early.
std::expected<std::unique_ptr<KvStore>, StoreFailure> KvStore::open(fs::path path, const Clock& clock,
                                                                    Options options) {
    auto file = read_store_file(path);
    if (!file) return std::unexpected(file.error());
    auto store =
        std::unique_ptr<KvStore>(new KvStore(std::move(path), clock, options, std::move(file->data)));
    {
        std::lock_guard<std::mutex> lock(store->mutex_);
        store->kept_aside_ = std::move(file->kept_aside);
    }
    return store;
}

KvStore::KvStore(fs::path path, const Clock& clock, Options options, nlohmann::json data)
    : path_(std::move(path)), clock_(clock), options_(options), data_(std::move(data)) {
    // The thread starts last, after every member it reads is set up. Without background, the store
    // writes only through save, save_if_due, set_and_save or its destructor.
    if (options_.background) writer_ = std::thread([this] { writer_loop(); });
}

// Stops and joins the writer first, so the final save cannot run alongside an automatic one; a
// failing final save is only logged.
KvStore::~KvStore() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (save_pending()) {
        if (auto saved = save(); !saved) {
            std::cerr << "store " << path_.filename().string()
                      << " lost its last changes: " << saved.error().detail << "\n";
        }
    }
}

std::optional<nlohmann::json> KvStore::get(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

bool KvStore::has(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.contains(key);
}

std::vector<std::string> KvStore::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<nlohmann::json> KvStore::values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& v : data_) out.push_back(v);
    return out;
}

std::vector<std::pair<std::string, nlohmann::json>> KvStore::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

std::size_t KvStore::length() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size();
}

// Each change pushes the deadline to now plus the clock-scaled delay. With a 100 ms delay, changes
// at 0, 50 and 120 ms are written once, around 220 ms. The notify lets the writer thread re-aim
// its wait.
void KvStore::touch() {
    ++generation_;
    due_ = clock_.now() + clock_.scaled(options_.auto_save_delay);
    wake_.notify_all();
}

void KvStore::set(std::string_view key, nlohmann::json value) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_[std::string(key)] = std::move(value);
    touch();
}

bool KvStore::erase(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return false;
    data_.erase(it);
    touch();
    return true;
}

void KvStore::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = nlohmann::json::object();
    touch();
}

std::optional<fs::path> KvStore::kept_aside() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_aside_;
}

// Holds write_mutex_ while reading, so no write of this store is half done during the read;
// afterwards no save is due until the next change.
std::expected<void, StoreFailure> KvStore::reload() {
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    auto file = read_store_file(path_);
    if (!file) return std::unexpected(file.error());
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(file->data);
    kept_aside_ = std::move(file->kept_aside);
    ++generation_;
    due_.reset();
    return {};
}

// Takes write_mutex_ before re-taking mutex_, the same order reload and set_and_save use, so the
// two locks cannot deadlock. The file is written with mutex_ released, so gets and sets go on
// meanwhile; a change made during the write bumps generation_ and keeps due_ for its own save.
std::expected<void, StoreFailure> KvStore::write_locked(std::unique_lock<std::mutex>& lock) {
    // Writes are serialised and each takes its snapshot inside the write lock, so an older snapshot
    // can never land after a newer one.
    lock.unlock();
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    lock.lock();
    const std::uint64_t generation = generation_;
    const std::string text = dump(data_);
    lock.unlock();
    auto written = qv::replace_file_atomic(path_, text);
    lock.lock();
    if (!written) return std::unexpected(write_failure(path_, written.error()));
    if (generation_ == generation) due_.reset();
    return {};
}

std::expected<void, StoreFailure> KvStore::save() {
    std::unique_lock<std::mutex> lock(mutex_);
    return write_locked(lock);
}

std::expected<void, StoreFailure> KvStore::set_and_save(
    std::vector<std::pair<std::string, nlohmann::json>> entries) {
    // Holds write_mutex_ for the whole call, so no other write can land between this snapshot and
    // applying the entries.
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t generation = generation_;
    nlohmann::json next = data_;
    for (const auto& [key, value] : entries) next[key] = value;
    const std::string text = dump(next);
    lock.unlock();
    auto written = qv::replace_file_atomic(path_, text);
    lock.lock();
    if (!written) return std::unexpected(write_failure(path_, written.error()));
    // Changes made meanwhile stay due for their own automatic save; the entries land over them as
    // they landed in the file.
    for (auto& [key, value] : entries) data_[key] = std::move(value);
    // Example: the snapshot is taken at generation 5 and a set during the write makes it 6. The
    // entries are applied, and touch makes it 7 with a fresh deadline, so the other change still
    // reaches the file.
    if (generation_ == generation) {
        due_.reset();
    } else {
        touch();
    }
    return {};
}

bool KvStore::save_pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return due_.has_value();
}

// Returns true whenever it tried to write, even if the write failed; it returns false only when
// nothing is due yet.
bool KvStore::save_if_due() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!due_ || clock_.now() < *due_) return false;
    auto written = write_locked(lock);
    if (!written) {
        // Retried with the next change rather than in a loop against a failing disk.
        due_.reset();
        std::cerr << "store " << path_.filename().string() << " auto-save failed: " << written.error().detail
                  << "\n";
    }
    return true;
}

// Waits without a predicate and re-checks everything at the loop head, so spurious wake-ups,
// deadlines moved by touch and the stop flag are all handled there. The lock is dropped around
// save_if_due because that call takes it itself.
void KvStore::writer_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!due_) {
            wake_.wait(lock);
            continue;
        }
        const auto now = clock_.now();
        if (now < *due_) {
            wake_.wait_for(lock, *due_ - now);
            continue;
        }
        lock.unlock();
        save_if_due();
        lock.lock();
    }
}

KvStores::KvStores(std::optional<fs::path> data_dir, const Clock& clock, KvStore::Options options)
    : data_dir_(std::move(data_dir)), clock_(clock), options_(options) {}

// Rejects empty, absolute and rooted names and any ".." part, so "notes/a.json" is accepted but
// "../a.json" and "/etc/a" are not; all of these failures carry error number 0.
std::expected<std::shared_ptr<KvStore>, StoreFailure> KvStores::open(std::string_view name) {
    if (!data_dir_)
        return std::unexpected(StoreFailure{0, "no data folder for the application (HOME is not set)"});
    const fs::path relative(name);
    if (name.empty() || relative.is_absolute() || relative.has_root_name()) {
        return std::unexpected(
            StoreFailure{0, "store name must be a file name in the data folder: " + std::string(name)});
    }
    for (const auto& part : relative) {
        if (part == "..")
            return std::unexpected(
                StoreFailure{0, "store name must stay inside the data folder: " + std::string(name)});
    }
    // Normalising makes "./a.json" and "a.json" the same map key, and so the same store.
    const fs::path path = (*data_dir_ / relative).lexically_normal();

    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = stores_.find(path); it != stores_.end()) return it->second;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        return std::unexpected(
            StoreFailure{ec.value(), "cannot create " + path.parent_path().string() + ": " + ec.message()});
    }
    auto store = KvStore::open(path, clock_, options_);
    if (!store) return std::unexpected(store.error());
    std::shared_ptr<KvStore> shared(std::move(*store));
    stores_.emplace(path, shared);
    return shared;
}

// Copies the store pointers under the lock and saves outside it, so slow writes do not hold up
// open; stores with nothing due are skipped.
void KvStores::save_pending() {
    std::vector<std::shared_ptr<KvStore>> stores;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [path, store] : stores_) stores.push_back(store);
    }
    for (const auto& store : stores) {
        if (!store->save_pending()) continue;
        if (auto saved = store->save(); !saved) {
            std::cerr << "store " << store->path().filename().string()
                      << " lost its last changes: " << saved.error().detail << "\n";
        }
    }
}

KvStores& app_stores() {
    static KvStores stores(app_data_dir(), qv::system_clock());
    return stores;
}

}  // namespace qv::shell
