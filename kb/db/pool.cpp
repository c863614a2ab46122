#include "db/pool.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "util/log.hpp"
#include "util/time_text.hpp"

namespace qv::kb::db {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The first line of a statement in double quotes with backslash escapes.
std::string quote_first_line(const std::string& stmt) {
    const std::string line = stmt.substr(0, stmt.find('\n'));
    std::string out = "\"";
    for (char c : line) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\t') {
            out += "\\t";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<std::string> split_statements(std::string_view sql) {
    std::string kept;
    std::size_t start = 0;
    while (start <= sql.size()) {
        std::size_t end = sql.find('\n', start);
        if (end == std::string_view::npos) end = sql.size();
        std::string_view line = sql.substr(start, end - start);
        std::size_t first = line.find_first_not_of(" \t\r\f\v");
        if (!(first != std::string_view::npos && line.substr(first).starts_with("--"))) {
            kept.append(line).append("\n");
        }
        if (end == sql.size()) break;
        start = end + 1;
    }
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= kept.size()) {
        std::size_t semi = kept.find(';', from);
        if (semi == std::string::npos) semi = kept.size();
        std::string piece = kept.substr(from, semi - from);
        const auto b = piece.find_first_not_of(" \t\r\n\f\v");
        if (b != std::string::npos) {
            const auto e = piece.find_last_not_of(" \t\r\n\f\v");
            out.push_back(piece.substr(b, e - b + 1));
        }
        if (semi == kept.size()) break;
        from = semi + 1;
    }
    return out;
}

Status register_vec0() {
    static std::mutex once_mutex;
    static bool done = false;
    std::lock_guard lock(once_mutex);
    if (done) return {};
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("locate executable: " + ec.message());
    const fs::path so = exe.parent_path() / "vec0.so";
    void* handle = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(std::string("load vec0: ") + ::dlerror());
    void* entry = ::dlsym(handle, "sqlite3_vec_init");
    if (entry == nullptr) return fail("load vec0: sqlite3_vec_init missing");
    if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry)) != SQLITE_OK) {
        return fail("register vec0 failed");
    }
    done = true;
    return {};
}

namespace {

// time_order(text): the instant a stored time text names, in microseconds since 1970, whatever its
// form (the column default, a fraction of any length, any zone); NULL for text that names none.
// Lists order by it: the texts of one instant differ, and text order is not time order.
void time_order(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_null(ctx);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto at =
        time_order_key(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    if (!at) return sqlite3_result_null(ctx);
    sqlite3_result_int64(ctx, *at);
}

}  // namespace

UnsyncedCommits::UnsyncedCommits(SQLite::Database& db) : db_(db) { db_.exec("PRAGMA synchronous=NORMAL"); }

UnsyncedCommits::~UnsyncedCommits() {
    try {
        db_.exec("PRAGMA synchronous=FULL");
    } catch (const std::exception& e) {
        log_line(std::string("[kb] restore synchronous commits: ") + e.what());
    }
}

// The statements go before their database closes.
struct Pool::Connection {
    std::unique_ptr<SQLite::Database> db;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;
};

const char* state_name(Health::State state) {
    switch (state) {
        case Health::State::ok:
            return "ok";
        case Health::State::checking:
            return "checking";
        case Health::State::damaged:
            return "damaged";
        case Health::State::started_over:
            return "started_over";
    }
    return "ok";
}

Pool::Kept::~Kept() {
    q_.tryReset();
    try {
        q_.clearBindings();
    } catch (const std::exception&) {
        // Only a misuse fails here; the next use binds every value anew.
    }
}

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, bool writes)
    : pool_(std::move(pool)), conn_(std::move(conn)), writes_(writes) {}

Pool::Lease::Lease(Lease&&) noexcept = default;

Pool::Lease::~Lease() {
    if (!pool_ || !conn_) return;
    if (writes_) pool_->end_turn(std::move(conn_));
    else pool_->give_back(std::move(conn_));
}

SQLite::Database& Pool::Lease::operator*() { return *conn_->db; }

Pool::Kept Pool::Lease::statement(const std::string& sql) {
    auto& slot = conn_->statements[sql];
    if (!slot) slot = std::make_unique<SQLite::Statement>(*conn_->db, sql);
    return Kept(*slot);
}

Pool::Pool(fs::path path) : path_(std::move(path)), checkpointer_([this] { run_checkpoints(); }) {}

Pool::~Pool() { close(); }

void Pool::close() {
    stop_checkpoints();
    {
        std::lock_guard lock(mutex_);
        idle_.clear();
    }
    const bool write_back = !checkpoints_held();
    std::lock_guard turn(turn_mutex_);
    if (writer_ && write_back) {
        try {
            writer_->db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const std::exception& e) {
            log_line(std::string("[kb] checkpoint at close: ") + e.what());
        }
    }
    writer_.reset();
}

bool Pool::checkpoints_held() const {
    std::lock_guard lock(health_mutex_);
    return holding_checkpoints_ || health_.state == Health::State::damaged;
}

void Pool::hold_checkpoints() {
    std::lock_guard lock(health_mutex_);
    holding_checkpoints_ = true;
    if (health_.state == Health::State::ok) health_.state = Health::State::checking;
}

void Pool::mark_checked() {
    std::lock_guard lock(health_mutex_);
    holding_checkpoints_ = false;
    if (health_.state == Health::State::checking) health_.state = Health::State::ok;
}

void Pool::mark_started_over() {
    std::lock_guard lock(health_mutex_);
    health_.state = Health::State::started_over;
    health_.path = path_.string();
}

Health Pool::health() const {
    std::lock_guard lock(health_mutex_);
    Health h = health_;
    h.path = path_.string();
    if (keeping_copy_) {
        h.state = Health::State::checking;
        h.detail.clear();
    }
    return h;
}

namespace {

std::string stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

fs::path log_of(const fs::path& file) {
    return file.string() + "-wal";
}

// Whether two files hold the same bytes, read through; a file that is not there reads as empty, as
// SQLite reads a missing log.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec_a;
    std::error_code ec_b;
    const std::uintmax_t size_a = fs::file_size(a, ec_a);
    const std::uintmax_t size_b = fs::file_size(b, ec_b);
    const auto absent = [](const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; };
    if ((ec_a && !absent(ec_a)) || (ec_b && !absent(ec_b))) return false;
    if ((ec_a ? 0 : size_a) != (ec_b ? 0 : size_b)) return false;
    if (ec_a || ec_b) return true;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    constexpr std::streamsize kChunk = 1 << 16;
    std::vector<char> chunk_a(kChunk);
    std::vector<char> chunk_b(kChunk);
    while (true) {
        in_a.read(chunk_a.data(), kChunk);
        in_b.read(chunk_b.data(), kChunk);
        const std::streamsize got = in_a.gcount();
        if (got != in_b.gcount()) return false;
        if (std::memcmp(chunk_a.data(), chunk_b.data(), static_cast<std::size_t>(got)) != 0) return false;
        if (got < kChunk) return !in_a.bad() && !in_b.bad();
    }
}

// A copy kept by an earlier start of the file and its log as they are now: a file found damaged at
// every start is kept once, not once a start until the disk is full.
std::optional<fs::path> earlier_copy(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".damaged-";
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path copy = it->path();
        const std::string name = copy.filename().string();
        if (!name.starts_with(prefix) || name.ends_with("-wal")) continue;
        std::error_code not_regular;
        if (!it->is_regular_file(not_regular)) continue;
        if (same_bytes(path, copy) && same_bytes(log_of(path), log_of(copy))) return copy;
    }
    return std::nullopt;
}

// A copy that fails part way (a full disk) is removed: its bytes would take the last free space.
Status copy_whole(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(to, ignored);
        return fail(to.string() + ": " + ec.message());
    }
    ::chmod(to.c_str(), 0600);
    return {};
}

// The file and its log, as they are, beside them; both or neither.
Result<fs::path> keep_copy(const fs::path& path) {
    if (auto earlier = earlier_copy(path)) return *earlier;
    const fs::path copy = path.string() + ".damaged-" + stamp_now();
    if (auto ok = copy_whole(path, copy); !ok) return fail(ok.error().text());
    std::error_code ec;
    const std::uintmax_t log_size = fs::file_size(log_of(path), ec);
    if (!ec && log_size > 0) {
        if (auto ok = copy_whole(log_of(path), log_of(copy)); !ok) {
            fs::remove(copy, ec);
            return fail(ok.error().text());
        }
    }
    return copy;
}

// What the log says of damage found, with the copy kept of it ("" when none could be).
std::string damage_found(const fs::path& path, const std::string& detail, const std::string& kept) {
    return "[kb] database damaged: " + path.string() + ": " + detail +
           (kept.empty() ? std::string("; no copy could be kept") : "; a copy was kept at " + kept);
}

}  // namespace

void Pool::mark_damaged(const std::string& detail) {
    {
        std::lock_guard lock(health_mutex_);
        if (health_.state == Health::State::damaged) return;
        // From here on every write is refused; one under way ends in the log, never in the file.
        health_.state = Health::State::damaged;
        health_.detail = detail;
        keeping_copy_ = true;
    }
    std::string kept;
    try {
        // While the copy is taken, the turn keeps a write from adding to the log, and a checkpoint
        // under way ends first; later ones find the file damaged and write nothing.
        auto turn = take_turn();
        std::lock_guard checkpoint(checkpoint_running_);
        auto copy = keep_copy(path_);
        if (copy) {
            kept = copy->string();
        } else {
            log_line("[kb] keep a copy of the damaged database: " + copy.error().text());
        }
    } catch (const std::exception& e) {
        log_line(std::string("[kb] keep a copy of the damaged database: ") + e.what());
    }
    {
        std::lock_guard lock(health_mutex_);
        health_.copy = kept;
        keeping_copy_ = false;
    }
    log_line(damage_found(path_, detail, kept) + "; writes are refused, what can be read is still served");
}

std::unique_ptr<Pool::Connection> Pool::connect() {
    auto db = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                                     SQLite::OPEN_FULLMUTEX);
    db->setBusyTimeout(5000);
    db->exec("PRAGMA journal_mode=WAL");
    // Configuration and sealed keys live here too: every commit reaches the disk before it is reported.
    db->exec("PRAGMA synchronous=FULL");
    db->exec("PRAGMA foreign_keys=ON");
    // Searches read every vector of a base: mapped, the pages are read in place and shared by the
    // connections instead of copied through each one's small page cache.
    db->exec("PRAGMA mmap_size=1073741824");
    // Only `close` writes the log back when the last connection goes, and only into a file found
    // whole.
    sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_create_function(db->getHandle(), "time_order", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            &time_order, nullptr, nullptr);
    auto conn = std::make_unique<Connection>();
    conn->db = std::move(db);
    return conn;
}

Pool::Lease Pool::acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxOpen - 1; });
    if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(shared_from_this(), std::move(conn));
    }
    ++open_;
    lock.unlock();
    try {
        return Lease(shared_from_this(), connect());
    } catch (...) {
        std::lock_guard relock(mutex_);
        --open_;
        freed_.notify_one();
        throw;
    }
}

Result<Pool::Lease> Pool::try_acquire() {
    try {
        return acquire();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

namespace {
// The pool whose write turn this thread holds: a second ask would wait for itself.
thread_local const Pool* t_turn_of = nullptr;
}  // namespace

Pool::Lease Pool::write() {
    bool damaged = false;
    {
        std::lock_guard lock(health_mutex_);
        damaged = health_.state == Health::State::damaged;
    }
    if (damaged) throw SQLite::Exception(kMalformed, SQLITE_CORRUPT);
    return take_turn();
}

void Pool::await_turn(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t ticket = next_ticket_++;
    turn_ended_.wait(lock, [&] { return serving_ == ticket; });
}

Pool::Lease Pool::take_turn() {
    if (t_turn_of == this) throw std::logic_error("write turn asked for twice on one thread");
    std::unique_lock lock(turn_mutex_);
    await_turn(lock);
    t_turn_of = this;
    try {
        if (!writer_) {
            writer_ = connect();
            // A vector's insert reaches its slot through the pages of its block of 1,024 vectors (6 MiB
            // at 1,536 dimensions). The default 2 MiB cache read them again for every insert: the
            // 20,000 vectors of a 15 MiB article took 45 s instead of 4. The cache is the service's
            // largest holder of memory: pastes fill it to this 32 MiB in their first few hundred and
            // it stays there, as readers' caches stay at SQLite's default 2,000 KiB each.
            writer_->db->exec("PRAGMA cache_size=-32768");
            // In place of SQLite's own checkpoints after a commit.
            sqlite3_wal_hook(writer_->db->getHandle(), &Pool::on_wal_commit, this);
        }
    } catch (...) {
        writer_.reset();
        lock.unlock();
        end_turn(nullptr);
        throw;
    }
    return Lease(shared_from_this(), std::move(writer_), true);
}

Result<Pool::Lease> Pool::try_write() {
    try {
        return write();
    } catch (const SQLite::Exception& e) {
        return fail(e.what());
    }
}

bool Pool::write_waits() {
    std::lock_guard lock(turn_mutex_);
    return next_ticket_ - serving_ > 1;
}

void Pool::end_turn(std::unique_ptr<Connection> writer) {
    {
        std::lock_guard lock(turn_mutex_);
        if (writer) writer_ = std::move(writer);
        ++serving_;
    }
    t_turn_of = nullptr;
    turn_ended_.notify_all();
}

int Pool::on_wal_commit(void* pool, sqlite3* db, const char*, int wal_pages) {
    // SQLite's own threshold: about 4 MiB of log.
    constexpr int kCheckpointPages = 1000;
    // 64 MiB: past this the checkpoints fall behind the writes (a slow disk), and the commit
    // copies the log itself, as SQLite does: the writes wait for it and the log stays bounded.
    constexpr int kCatchUpPages = 16000;
    auto* self = static_cast<Pool*>(pool);
    if (wal_pages >= kCatchUpPages && !self->checkpoints_held()) {
        std::lock_guard running(self->checkpoint_running_);
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    // Once per threshold's worth of log written: a log copied whole but not yet begun again (a
    // write began before the pass ended) would ask at every commit. Fewer frames than at the
    // commit before: the log was begun again.
    if (wal_pages < self->wal_pages_seen_) self->wal_pages_asked_ = 0;
    self->wal_pages_seen_ = wal_pages;
    if (wal_pages - self->wal_pages_asked_ < kCheckpointPages) return SQLITE_OK;
    self->wal_pages_asked_ = wal_pages;
    {
        std::lock_guard lock(self->checkpoint_mutex_);
        self->checkpoint_wanted_ = true;
    }
    self->checkpoint_asked_.notify_one();
    return SQLITE_OK;
}

void Pool::run_checkpoints() {
    std::unique_ptr<Connection> conn;
    std::string last_failure;
    // What a last pass may leave for the one that holds the write turn: a few milliseconds of copying.
    constexpr int kLeftForTurn = 256;
    // Passive: it copies what no reader still needs and waits for no one. The frames of the log
    // copied so far; none when the file takes none now.
    auto checkpoint = [&](std::string& failure) -> std::optional<int> {
        std::lock_guard running(checkpoint_running_);
        if (checkpoints_held()) return std::nullopt;
        try {
            if (!conn) conn = connect();
            int copied = 0;
            const int rc = sqlite3_wal_checkpoint_v2(conn->db->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                     nullptr, &copied);
            if (rc == SQLITE_OK) return copied;
            if (rc != SQLITE_BUSY) failure = sqlite3_errmsg(conn->db->getHandle());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return std::nullopt;
    };
    for (;;) {
        {
            std::unique_lock lock(checkpoint_mutex_);
            checkpoint_asked_.wait(lock, [&] { return checkpoint_wanted_ || checkpoints_stopping_; });
            if (checkpoints_stopping_) return;
            checkpoint_wanted_ = false;
        }
        std::string failure;
        try {
            // A write begins the log anew only when it begins after a pass copied all of it, and
            // writes go on beside the passes: the last pass holds the write turn. Else the log grows
            // for as long as writes follow each other, and a commit that makes the file longer
            // waits for its new size to reach the disk too.
            auto copied = checkpoint(failure);
            if (copied) {
                // Each pass copies what the writes added during the one before, far fewer frames
                // than that one copied: the pass that holds the turn has little to copy and sync.
                int copied_before = 0;
                for (int more = 0; copied && more < 4 && *copied - copied_before > kLeftForTurn; ++more) {
                    copied_before = *copied;
                    copied = checkpoint(failure);
                    // A write began the log anew meanwhile.
                    if (copied && *copied < copied_before) break;
                }
                // Taken before the checkpoint lock, in the order a damaged file's copy takes them;
                // no lease, which would keep the pool alive on this thread.
                {
                    std::unique_lock lock(turn_mutex_);
                    await_turn(lock);
                }
                struct TurnEnd {
                    Pool& pool;
                    ~TurnEnd() { pool.end_turn(nullptr); }
                } turn_end{*this};
                checkpoint(failure);
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Once per kind, not at every commit that asks again.
        if (!failure.empty() && failure != last_failure) log_line("[kb] checkpoint: " + failure);
        last_failure = failure;
    }
}

void Pool::stop_checkpoints() {
    {
        std::lock_guard lock(checkpoint_mutex_);
        checkpoints_stopping_ = true;
    }
    checkpoint_asked_.notify_all();
    if (checkpointer_.joinable()) checkpointer_.join();
}

void Pool::sync_log() const {
    const std::string log = path_.string() + "-wal";
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::close(fd);
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(conn));
    } else {
        conn.reset();
        --open_;
    }
    freed_.notify_one();
}

namespace {

// The detail of a failure that met a damaged file.
struct FileDamaged {};

bool is_damage(const std::exception& e) {
    const auto* sql = dynamic_cast<const SQLite::Exception*>(&e);
    return sql != nullptr && (sql->getErrorCode() == SQLITE_CORRUPT || sql->getErrorCode() == SQLITE_NOTADB);
}

}  // namespace

Status apply_migrations(Pool& pool, std::span<const EmbeddedFile> migrations) {
    std::vector<const EmbeddedFile*> files;
    for (const auto& f : migrations) {
        if (std::string_view(f.name).ends_with(".sql")) files.push_back(&f);
    }
    std::sort(files.begin(), files.end(),
              [](const EmbeddedFile* a, const EmbeddedFile* b) { return std::strcmp(a->name, b->name) < 0; });
    for (const EmbeddedFile* f : files) {
        for (const std::string& stmt : split_statements(f->text())) {
            try {
                auto conn = pool.write();
                conn->exec(stmt);
            } catch (const std::exception& e) {
                const std::string why = lower(e.what());
                if (why.find("duplicate column name") != std::string::npos ||
                    why.find("already exists") != std::string::npos) {
                    continue;
                }
                const Error why_failed =
                    is_damage(e) ? Error::with_detail(e.what(), FileDamaged{}) : Error(e.what());
                return fail_wrap("exec " + std::string(f->name) + ": ",
                                 why_failed.wrap("stmt " + quote_first_line(stmt) + ": "));
            }
        }
    }
    return {};
}

namespace {

// Room for the log, its index and a few pages: below this an I/O failure is taken for a full disk.
constexpr unsigned long long kLeastRoom = 1ull << 20;

// SQLite tells a full disk as "disk I/O error" when the log's index cannot grow.
std::string said_of_disk(const fs::path& path, const std::string& why) {
    struct statvfs st {};
    if (::statvfs(path.parent_path().c_str(), &st) != 0) return why;
    const unsigned long long room = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    const std::string l = lower(why);
    const bool io =
        l.find("disk i/o error") != std::string::npos || l.find("disk is full") != std::string::npos;
    return io && room < kLeastRoom ? why + " (磁盘空间不足)" : why;
}

}  // namespace

void check(Pool& pool, const CancelToken& stop) {
    std::string found;
    try {
        auto conn = pool.acquire();
        sqlite3* db = conn->getHandle();
        // The check is one step of SQLite's that reads the whole file: an interrupt ends it early. An
        // interrupt asked before the statement ran is forgotten when it starts; the progress handler,
        // called before that step, sees the stop instead.
        auto interrupt = stop.on_cancel([db] { sqlite3_interrupt(db); });
        sqlite3_progress_handler(
            db, 1, [](void* token) { return static_cast<const CancelToken*>(token)->is_cancelled() ? 1 : 0; },
            const_cast<CancelToken*>(&stop));
        struct ProgressHandlerOff {
            sqlite3* db;
            ~ProgressHandlerOff() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
        } handler_off{db};
        SQLite::Statement q(*conn, "PRAGMA quick_check");
        while (q.executeStep()) {
            const std::string row = q.getColumn(0).getString();
            if (row == "ok") continue;
            if (!found.empty()) found += "; ";
            found += row;
            if (found.size() > 400) break;
        }
    } catch (const SQLite::Exception& e) {
        if (e.getErrorCode() == SQLITE_INTERRUPT) {
            // Unfinished, neither whole nor damaged: the file stays held, and the next start checks it.
            log_line("[kb] database check interrupted by the stop");
            return;
        }
        if (!is_damage(e)) {
            // Not the file's fault: it stays held, as unknown.
            log_line(std::string("[kb] database check: ") + e.what());
            return;
        }
        found = e.what();
    }
    if (found.empty()) {
        log_line("[kb] database checked: no damage found");
        return pool.mark_checked();
    }
    pool.mark_damaged(found);
}

Result<std::shared_ptr<Pool>> open(const fs::path& path, std::span<const EmbeddedFile> migrations,
                                   bool to_check) {
    if (auto ok = register_vec0(); !ok) return fail_wrap("open sqlite: ", ok.error());
    // Created 0600 before SQLite sees it; its WAL and shared-memory files take the same mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail_wrap("open sqlite: ", Error(path.string() + ": " + std::strerror(errno)));
    ::fchmod(fd, 0600);
    ::close(fd);
    std::shared_ptr<Pool> pool(new Pool(path));
    if (to_check) pool->hold_checkpoints();
    // Nothing of a file it could not read is written back into it; the copy is the file as found.
    auto refuse_damaged = [&](const std::string& detail) {
        pool->hold_checkpoints();
        pool->close();
        const auto copy = keep_copy(path);
        log_line(damage_found(path, detail, copy ? copy->string() : "") + "; the service cannot start");
        std::string text = "知识库数据库已损坏：" + path.string() + "。";
        text += copy ? "损坏的文件已另存一份副本：" + copy->string() + "。"
                     : "未能另存损坏文件的副本（" + copy.error().text() + "）。";
        return fail(text + "数据库无法打开，知识库服务未能启动（" + detail + "）");
    };
    try {
        auto conn = pool->acquire();
        conn->exec("SELECT 1");
    } catch (const std::exception& e) {
        if (is_damage(e)) return refuse_damaged(std::string("ping sqlite: ") + e.what());
        pool->close();
        return fail_wrap("ping sqlite: ", Error(said_of_disk(path, e.what())));
    }
    if (auto ok = apply_migrations(*pool, migrations); !ok) {
        if (ok.error().find<FileDamaged>() != nullptr) {
            return refuse_damaged("migrations: " + ok.error().text());
        }
        pool->close();
        return fail_wrap("migrations: ", Error(said_of_disk(path, ok.error().text())));
    }
    return pool;
}

}  // namespace qv::kb::db
