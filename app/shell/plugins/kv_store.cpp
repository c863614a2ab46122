#include "shell/plugins/kv_store.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/data_dir.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

std::optional<fs::path> app_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return fs::path(xdg) / kAppIdentifier;
    }
    auto home = qv::home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / kAppIdentifier;
}

namespace {

// The file's object, or empty for a missing file. A file that is not one JSON object is moved aside.
std::expected<nlohmann::json, std::string> read_store_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (ec) return std::unexpected("cannot reach " + path.string() + ": " + ec.message());
        return nlohmann::json::object();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path.string() + " for reading");
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read " + path.string());
    nlohmann::json value = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (!value.is_discarded() && value.is_object()) return value;

    fs::path aside = path;
    aside += ".bak";
    fs::rename(path, aside, ec);
    if (ec) return std::unexpected("cannot move the unreadable " + path.string() + " aside: " + ec.message());
    std::cerr << "store " << path.filename().string() << " was not a JSON object; kept as "
              << aside.filename().string() << " and opened empty\n";
    return nlohmann::json::object();
}

}  // namespace

std::expected<std::unique_ptr<KvStore>, std::string> KvStore::open(fs::path path, const Clock& clock,
                                                                   Options options) {
    auto data = read_store_file(path);
    if (!data) return std::unexpected(data.error());
    return std::unique_ptr<KvStore>(new KvStore(std::move(path), clock, options, std::move(*data)));
}

KvStore::KvStore(fs::path path, const Clock& clock, Options options, nlohmann::json data)
    : path_(std::move(path)), clock_(clock), options_(options), data_(std::move(data)) {
    if (options_.background) writer_ = std::thread([this] { writer_loop(); });
}

KvStore::~KvStore() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (save_pending()) {
        if (auto saved = save(); !saved) {
            std::cerr << "store " << path_.filename().string() << " lost its last changes: " << saved.error()
                      << "\n";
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

std::expected<void, std::string> KvStore::reload() {
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    auto data = read_store_file(path_);
    if (!data) return std::unexpected(data.error());
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(*data);
    ++generation_;
    due_.reset();
    return {};
}

std::expected<void, std::string> KvStore::write_locked(std::unique_lock<std::mutex>& lock) {
    // Writes are serialised and each takes its snapshot inside the write lock, so an older snapshot
    // can never land after a newer one.
    lock.unlock();
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    lock.lock();
    const std::uint64_t generation = generation_;
    std::string text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    lock.unlock();
    auto written = qv::write_file_atomic(path_, text);
    lock.lock();
    if (written && generation_ == generation) due_.reset();
    return written;
}

std::expected<void, std::string> KvStore::save() {
    std::unique_lock<std::mutex> lock(mutex_);
    return write_locked(lock);
}

bool KvStore::save_pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return due_.has_value();
}

bool KvStore::save_if_due() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!due_ || clock_.now() < *due_) return false;
    auto written = write_locked(lock);
    if (!written) {
        // Retried with the next change rather than in a loop against a failing disk.
        due_.reset();
        std::cerr << "store " << path_.filename().string() << " auto-save failed: " << written.error()
                  << "\n";
    }
    return true;
}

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

std::expected<std::shared_ptr<KvStore>, std::string> KvStores::open(std::string_view name) {
    if (!data_dir_)
        return std::unexpected(std::string("no data folder for the application (HOME is not set)"));
    const fs::path relative(name);
    if (name.empty() || relative.is_absolute() || relative.has_root_name()) {
        return std::unexpected("store name must be a file name in the data folder: " + std::string(name));
    }
    for (const auto& part : relative) {
        if (part == "..")
            return std::unexpected("store name must stay inside the data folder: " + std::string(name));
    }
    const fs::path path = (*data_dir_ / relative).lexically_normal();

    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = stores_.find(path); it != stores_.end()) return it->second;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
    auto store = KvStore::open(path, clock_, options_);
    if (!store) return std::unexpected(store.error());
    std::shared_ptr<KvStore> shared(std::move(*store));
    stores_.emplace(path, shared);
    return shared;
}

void KvStores::save_pending() {
    std::vector<std::shared_ptr<KvStore>> stores;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [path, store] : stores_) stores.push_back(store);
    }
    for (const auto& store : stores) {
        if (!store->save_pending()) continue;
        if (auto saved = store->save(); !saved) {
            std::cerr << "store " << store->path().filename().string() << " lost its last changes: " << saved.error()
                      << "\n";
        }
    }
}

KvStores& app_stores() {
    static KvStores stores(app_data_dir(), qv::system_clock());
    return stores;
}

}  // namespace qv::shell
