#pragma once

#include <SQLiteCpp/Database.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "db/migrations.hpp"
#include "errors/error.hpp"

namespace qv::kb::db {

// The shared pool of connections to kb.db: at most 8 open, at most 2 kept idle. Every connection uses
// WAL, a 5000 ms busy wait, foreign keys on and has the vec0 module.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    class Lease {
    public:
        Lease(std::shared_ptr<Pool> pool, std::unique_ptr<SQLite::Database> db) : pool_(pool), db_(std::move(db)) {}
        ~Lease();
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        SQLite::Database& operator*() { return *db_; }
        SQLite::Database* operator->() { return db_.get(); }
        SQLite::Database& db() { return *db_; }

    private:
        // Keeps the pool alive while a connection is out.
        std::shared_ptr<Pool> pool_;
        std::unique_ptr<SQLite::Database> db_;
    };

    static constexpr std::size_t kMaxOpen = 8;
    static constexpr std::size_t kMaxIdle = 2;

    ~Pool();
    // Blocks while all connections are leased. Throws SQLite::Exception when a connection cannot open.
    Lease acquire();
    Result<Lease> try_acquire();
    const std::filesystem::path& path() const { return path_; }
    void close();

private:
    friend Result<std::shared_ptr<Pool>> open(const std::filesystem::path&, std::span<const EmbeddedFile>);
    explicit Pool(std::filesystem::path path) : path_(std::move(path)) {}
    std::unique_ptr<SQLite::Database> connect();
    void give_back(std::unique_ptr<SQLite::Database> db);

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<SQLite::Database>> idle_;
    std::size_t open_ = 0;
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

// Opens (creating 0600) and migrates the database. `migrations` defaults to the embedded ones.
Result<std::shared_ptr<Pool>> open(const std::filesystem::path& path,
                                   std::span<const EmbeddedFile> migrations = embedded_migrations());

// Runs every migration file in order; ignores "duplicate column name" and "already exists".
Status apply_migrations(Pool& pool, std::span<const EmbeddedFile> migrations);

}  // namespace qv::kb::db
