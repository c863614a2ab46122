#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/migrations.hpp"
#include "errors/error.hpp"
#include "util/cancel_token.hpp"

namespace qv::kb::db {

// What the service knows of its database file, for its log and its health route.
struct Health {
    enum class State : std::uint8_t { ok, checking, damaged, started_over };
    State state = State::ok;
    std::string path;
    std::string copy;    // the damaged file as this run found it, kept beside it
    std::string detail;  // SQLite's words for the damage
};
const char* state_name(Health::State state);

// The shared pool of connections to kb.db: at most 8 open, one of them the writer, at most 2 readers
// kept idle. Every connection uses WAL, a 5000 ms busy wait, foreign keys on and has the vec0 module.
class Pool : public std::enable_shared_from_this<Pool> {
    struct Connection;

public:
    // A statement kept with its connection; reset, its bindings cleared, when the handle goes.
    class Kept {
    public:
        explicit Kept(SQLite::Statement& q) : q_(q) {}
        ~Kept();
        Kept(const Kept&) = delete;
        Kept& operator=(const Kept&) = delete;
        SQLite::Statement& operator*() { return q_; }
        SQLite::Statement* operator->() { return &q_; }

    private:
        SQLite::Statement& q_;
    };

    class Lease {
    public:
        Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, bool writes = false);
        ~Lease();
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) = delete;
        SQLite::Database& operator*();
        SQLite::Database* operator->() { return &**this; }
        SQLite::Database& db() { return **this; }
        // The statement of `sql` prepared once per connection: queries asked on every request skip
        // their preparation. One handle of a text at a time. Throws SQLite::Exception.
        Kept statement(const std::string& sql);

    private:
        // Keeps the pool alive while a connection is out.
        std::shared_ptr<Pool> pool_;
        std::unique_ptr<Connection> conn_;
        bool writes_ = false;
    };

    static constexpr std::size_t kMaxOpen = 8;
    static constexpr std::size_t kMaxIdle = 2;

    ~Pool();
    // A reader. Blocks while all readers are leased. Throws SQLite::Exception when a connection
    // cannot open.
    Lease acquire();
    Result<Lease> try_acquire();
    // The writer, once every write asked for before this one has ended: writes take turns in the
    // order they came, so one waits for the others however long they take and never meets the busy
    // wait. A caller that holds a reader must not ask (the turn's holder may need a reader), and the
    // transaction ends before the lease does. Throws SQLite::Exception when the connection cannot
    // open, std::logic_error when this thread holds the turn already.
    Lease write();
    Result<Lease> try_write();
    // Whether a write waits for the turn the caller holds: a long write ends its batch early for it.
    bool write_waits();
    const std::filesystem::path& path() const { return path_; }
    // Writes the log's pages to the disk, outside any write turn: a long import's unsynced commits
    // are synced by it between its writes, not by the next synced commit, someone else's, that
    // would wait for all of them.
    void sync_log() const;
    // Checkpoints write the log back over the file only once the file was found readable.
    void close();

    // The file is being checked: until `mark_checked`, nothing is written back into it, so a copy
    // taken when damage shows is the file as this run found it.
    void hold_checkpoints();
    void mark_checked();
    // Once: says so in the log, keeps a copy of the file (or names an earlier one of the same bytes),
    // and refuses every later write (a write asked for throws SQLITE_CORRUPT). The caller holds no
    // lease.
    void mark_damaged(const std::string& detail);
    void mark_started_over();
    Health health() const;

  private:
    friend Result<std::shared_ptr<Pool>> open(const std::filesystem::path&, std::span<const EmbeddedFile>,
                                              bool);
    explicit Pool(std::filesystem::path path);
    std::unique_ptr<Connection> connect();
    // The write turn, damaged file or not.
    Lease take_turn();
    // Waits, `lock` holding turn_mutex_, until the turns asked for before this one have ended.
    void await_turn(std::unique_lock<std::mutex>& lock);
    bool checkpoints_held() const;
    void give_back(std::unique_ptr<Connection> conn);
    void end_turn(std::unique_ptr<Connection> writer);
    // The writer's commits only ask for a checkpoint; the checkpointer's thread runs it on a
    // connection of its own. Run inside a commit, a checkpoint held the write turn for as long as it
    // copied the log into the file and synced both, and every other write waited for it.
    static int on_wal_commit(void* pool, sqlite3* db, const char* name, int wal_pages);
    void run_checkpoints();
    void stop_checkpoints();

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;  // readers

    // The turns: a ticket each, served in order.
    std::mutex turn_mutex_;
    std::condition_variable turn_ended_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::unique_ptr<Connection> writer_;  // absent while leased or before the first write
    // Frames of the log at the writer's last commit, and when it last asked for a checkpoint; the
    // turn's holder alone reads and writes them.
    int wal_pages_seen_ = 0;
    int wal_pages_asked_ = 0;

    std::mutex checkpoint_mutex_;  // the two flags below
    std::condition_variable checkpoint_asked_;
    bool checkpoint_wanted_ = false;
    bool checkpoints_stopping_ = false;
    std::mutex checkpoint_running_;  // held while a checkpoint writes into the file

    mutable std::mutex health_mutex_;
    Health health_;
    bool holding_checkpoints_ = false;
    // Damage found and its copy being kept: writes are refused already, but the health is told only
    // with the copy's place.
    bool keeping_copy_ = false;

    // Last: it starts once everything it reads is there.
    std::thread checkpointer_;
};

// Within its scope the connection's commits reach the log without a sync to disk. The log is one
// file, so the next synced commit on any connection makes them durable too: this suits a commit that
// nobody is told of before a later, synced one. Leaving the scope syncs the connection's commits again.
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(SQLite::Database& db);
    ~UnsyncedCommits();
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

private:
    SQLite::Database& db_;
};

// Loads vec0 from beside the running executable and registers it for every new connection.
Status register_vec0();

// Opens (creating 0600) and migrates the database. `migrations` defaults to the embedded ones. A file
// too damaged to open or migrate fails with the Chinese text of its damage, a copy of it kept beside it.
// `to_check`: the file is checked later (`check`), and nothing is written back into it until then.
Result<std::shared_ptr<Pool>> open(const std::filesystem::path& path,
                                   std::span<const EmbeddedFile> migrations = embedded_migrations(),
                                   bool to_check = false);

// Reads the whole file through SQLite's quick check; damage found marks the pool damaged, a file
// found whole lets checkpoints write back into it. `stop` ends it unfinished, the file still held.
void check(Pool& pool, const CancelToken& stop);

// SQLite's words for a damaged file.
inline constexpr const char* kMalformed = "database disk image is malformed";

// Runs every migration file in order; ignores "duplicate column name" and "already exists".
Status apply_migrations(Pool& pool, std::span<const EmbeddedFile> migrations);

}  // namespace qv::kb::db
