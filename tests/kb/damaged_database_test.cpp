#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "db/pool.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/small_disk.hpp"
#include "fixtures/test_paths.hpp"
#include "knowledge/store.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::ChildProcess;
using qv::test::KbService;
using qv::test::TempDir;
namespace fs = std::filesystem;

// Other tests' services take the shared ports at any moment. A start that finds the port of its
// runtime file taken picks another and writes the file again (no room for that on a full disk), or
// fails to bind after opening the database and is started once more, which no longer finds it
// empty. A port outside their range keeps this start the only one.
void move_to_a_port_of_its_own(const fs::path& home) {
    const fs::path file = home / ".Quorvane" / "kb.json";
    json runtime = json::parse(qv::test::read_file(file));
    runtime["port"] = qv::test::unused_loopback_port();
    std::ofstream(file, std::ios::trunc) << runtime.dump();
}

fs::path database_of(const KbService& kb) {
    return kb.home().path() / ".Quorvane" / "kb.db";
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every file kept beside the database as a copy of it or of its log, in name order.
std::vector<fs::path> copies_of(const fs::path& db) {
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(db.parent_path())) {
        if (e.path().filename().string().starts_with(db.filename().string() + ".damaged-")) {
            copies.push_back(e.path());
        }
    }
    std::sort(copies.begin(), copies.end());
    return copies;
}

// The service's report of its database once the check after the start has ended.
json settled_health(KbService& kb) {
    json health;
    for (int i = 0; i < 200; ++i) {
        health = kb.data("GET", "/api/v1/system/health");
        if (health.value("database", "") != "checking") break;
        std::this_thread::sleep_for(50ms);
    }
    return health;
}

// Overwrites the first page of a table's tree with bytes that are no b-tree page, as a
// failing disk or a stray write would, after the log was written back into the file.
void damage_page_of(const fs::path& db, const std::string& table) {
    int page = 0;
    std::size_t page_size = 0;
    {
        SQLite::Database c(db.string(), SQLite::OPEN_READWRITE);
        c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        SQLite::Statement q(c, "SELECT rootpage FROM sqlite_master WHERE name = ?");
        q.bind(1, table);
        q.executeStep();
        page = q.getColumn(0).getInt();
        page_size = static_cast<std::size_t>(c.execAndGet("PRAGMA page_size").getInt());
    }
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((page - 1) * page_size));
    const std::string junk(page_size, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(DamagedDatabase, ADamagedPageIsSaidKeptAndNeverWrittenOver) {
    KbService kb;
    kb.set_master_key();
    const std::string base = kb.data("POST", "/api/v1/knowledge-bases", {{"name", "b"}})["id"];
    for (int i = 0; i < 30; ++i) {
        kb.data("POST", "/api/v1/knowledge-bases/" + base + "/articles",
                {{"title", "t"},
                 {"content", "Article number " + std::to_string(i) + " " + std::string(400, 'x')},
                 {"content_type", "text"}});
    }
    const fs::path db = database_of(kb);
    std::string damaged;
    kb.restart([&] {
        damage_page_of(db, "articles");
        damaged = qv::test::read_file(db);
        move_to_a_port_of_its_own(db.parent_path().parent_path());
    });
    kb.set_master_key();

    const json health = settled_health(kb);
    EXPECT_EQ(health["database"], "damaged") << health.dump();
    EXPECT_EQ(health["path"], db.string());
    const fs::path copy = health.value("copy", "");
    ASSERT_FALSE(copy.empty()) << health.dump();
    EXPECT_EQ(qv::test::read_file(copy), damaged) << "the copy is the file as the start found it";
    EXPECT_NE(kb.stderr_text().find("[kb] database damaged: " + db.string()), std::string::npos)
        << kb.stderr_text();

    // What can be read is still served; the damaged table answers its error.
    EXPECT_EQ(kb.data("GET", "/api/v1/knowledge-bases")["total"], 1);
    const json listed = kb.call("GET", "/api/v1/knowledge-bases/" + base + "/articles");
    EXPECT_EQ(listed["code"], 500);
    EXPECT_NE(listed["msg"].get<std::string>().find("malformed"), std::string::npos) << listed.dump();
    // Writes are refused, and neither they nor the stop touch the file.
    const json created = kb.call("POST", "/api/v1/knowledge-bases", {{"name", "c"}});
    EXPECT_EQ(created["code"], 500) << created.dump();
    const auto kept = copies_of(db);
    // Found again at the next start, the same file is not copied again: its copy is named.
    kb.restart();
    EXPECT_EQ(qv::test::read_file(db), damaged);
    const json again = settled_health(kb);
    EXPECT_EQ(again["database"], "damaged");
    EXPECT_EQ(again.value("copy", ""), copy.string()) << again.dump();
    EXPECT_EQ(copies_of(db), kept);
    EXPECT_NE(kb.stderr_text().find("a copy was kept at " + copy.string()), std::string::npos)
        << kb.stderr_text();
}

// The first "malformed" error a request meets tells of the damage too, with no check run.
// Damage is told with the place of its copy. The copy waits for a write under way; meanwhile writes
// are refused already and the health reads "checking", never "damaged" without its copy.
TEST(DamagedDatabase, DamageIsToldOnlyWithItsCopy) {
    TempDir dir;
    const fs::path db = dir.path() / "kb.db";
    auto pool = qv::kb::db::open(db);
    ASSERT_TRUE(pool) << pool.error().text();
    std::optional<qv::kb::db::Pool::Lease> writing;
    writing.emplace((*pool)->write());
    std::thread marking([&] { (*pool)->mark_damaged("database disk image is malformed"); });
    auto state = qv::kb::db::Health::State::ok;
    for (int i = 0; i < 500 && state == qv::kb::db::Health::State::ok; ++i) {
        state = (*pool)->health().state;
        if (state == qv::kb::db::Health::State::ok) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(state, qv::kb::db::Health::State::checking) << "copy: " << (*pool)->health().copy;
    auto other = std::async(std::launch::async, [&] { return (*pool)->try_write().has_value(); });
    const bool answered = other.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a write waited for the turn";
    writing.reset();
    if (answered) {
        EXPECT_FALSE(other.get()) << "writes are refused once the damage is found";
    }
    marking.join();
    const auto health = (*pool)->health();
    EXPECT_EQ(health.state, qv::kb::db::Health::State::damaged);
    EXPECT_FALSE(health.copy.empty());
    (*pool)->close();
}

TEST(DamagedDatabase, TheFirstMalformedErrorMarksTheDatabaseDamaged) {
    TempDir dir;
    const fs::path db = dir.path() / "kb.db";
    {
        auto pool = qv::kb::db::open(db);
        ASSERT_TRUE(pool);
        ASSERT_TRUE(qv::kb::knowledge::Repo(*pool).create("b", ""));
        (*pool)->close();
    }
    damage_page_of(db, "knowledge_bases");
    const std::string damaged = qv::test::read_file(db);
    auto pool = qv::kb::db::open(db);
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ((*pool)->health().state, qv::kb::db::Health::State::ok);
    const std::uint16_t port = qv::test::unused_loopback_port();
    auto api = qv::kb::api::build(*pool, "tok", port);
    qv::kb::api::Server server(*api);
    server.start();
    ASSERT_TRUE(qv::kb::api::wait_alive(port, &server));
    httplib::Client cli("127.0.0.1", port);
    cli.set_default_headers({{"Authorization", "tok"}});
    const json listed = json::parse(cli.Get("/api/v1/knowledge-bases")->body);
    EXPECT_EQ(listed["code"], 500);
    const json health = json::parse(cli.Get("/api/v1/system/health")->body)["data"];
    EXPECT_EQ(health["database"], "damaged") << health.dump();
    EXPECT_EQ(qv::test::read_file(health.value("copy", "")), damaged);
    server.shutdown(std::chrono::seconds(5));
    api->stop_background();
    (*pool)->close();
    EXPECT_EQ(qv::test::read_file(db), damaged);
}

TEST(DamagedDatabase, AnEmptiedDatabaseInAUsedHomeIsStartedOverAndSaidOnce) {
    KbService kb;
    kb.data("POST", "/api/v1/knowledge-bases", {{"name", "b"}});
    const fs::path db = database_of(kb);
    kb.restart([&] {
        fs::resize_file(db, 0);
        fs::remove(db.string() + "-wal");
        fs::remove(db.string() + "-shm");
        move_to_a_port_of_its_own(db.parent_path().parent_path());
    });
    const json health = settled_health(kb);
    EXPECT_EQ(health["database"], "started_over") << health.dump();
    EXPECT_EQ(health["path"], db.string());
    EXPECT_EQ(kb.data("GET", "/api/v1/knowledge-bases")["total"], 0);
    const std::string said = "[kb] database " + db.string() + " was empty";
    EXPECT_EQ(count_of(kb.stderr_text(), said), 1u) << kb.stderr_text();
    kb.restart();
    EXPECT_EQ(settled_health(kb)["database"], "ok");
    EXPECT_EQ(count_of(kb.stderr_text(), said), 0u);
    const std::string log = qv::test::read_file(kb.home().path() / ".Quorvane" / "logs" / "kb.log");
    EXPECT_EQ(count_of(log, said), 1u);
}

// A new home's database starts empty without a word.
TEST(DamagedDatabase, ANewHomeIsNoNews) {
    KbService kb;
    EXPECT_EQ(settled_health(kb)["database"], "ok");
    EXPECT_EQ(kb.stderr_text().find("was empty"), std::string::npos);
}

TEST(DamagedDatabase, AFullDiskAtStartIsSaidAsSuch) {
    qv::test::SmallDisk disk(4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    {
        // A home that ran before keeps its runtime file, so the start reaches the database.
        auto first = qv::test::start_kb_service(disk.path());
        first.proc->signal(SIGTERM);
        ASSERT_EQ(first.proc->wait(40s), std::optional<int>(0));
    }
    // The database stays; its log and index have to be made again, and there is no room for them.
    const fs::path db = disk.path() / ".Quorvane" / "kb.db";
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    move_to_a_port_of_its_own(disk.path());
    disk.fill();
    ChildProcess kb(qv::test::bin_dir() / "quorvane_kb", {}, {{"HOME", disk.path().string()}});
    auto line = kb.read_line(20s);
    ASSERT_TRUE(line) << kb.stderr_text();
    const json failure = json::parse(*line);
    EXPECT_EQ(failure["code"], -3) << *line;
    const std::string msg = failure["msg"];
    EXPECT_TRUE(msg.starts_with("open db: ")) << msg;
    EXPECT_NE(msg.find("磁盘空间不足"), std::string::npos) << msg;
    EXPECT_EQ(kb.wait(20s), std::optional<int>(255));
}

// A home that ran once, its service stopped: the database stays with its runtime file, on a port no
// other suite's service takes.
void run_once_and_stop(const fs::path& home) {
    auto first = qv::test::start_kb_service(home);
    first.proc->signal(SIGTERM);
    ASSERT_EQ(first.proc->wait(40s), std::optional<int>(0));
    move_to_a_port_of_its_own(home);
}

json health_after(const std::string& ready_line) {
    const json ready = json::parse(ready_line);
    httplib::Client cli("127.0.0.1", ready["port"].get<std::uint16_t>());
    cli.set_default_headers({{"Authorization", ready["auth"].get<std::string>()}});
    json health;
    for (int i = 0; i < 200; ++i) {
        auto res = cli.Get("/api/v1/system/health");
        if (!res) break;
        health = json::parse(res->body)["data"];
        if (health.value("database", "") != "checking") break;
        std::this_thread::sleep_for(50ms);
    }
    return health;
}

// Overwrites the page of the schema's tree past the file's 100-byte header.
void damage_schema_page(const fs::path& db) {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    const std::string junk(1000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// A start of `home` that fails on its damaged database: the failure's text.
std::string failed_start_text(const fs::path& home) {
    ChildProcess kb(qv::test::bin_dir() / "quorvane_kb", {}, {{"HOME", home.string()}});
    auto line = kb.read_line(20s);
    EXPECT_TRUE(line) << kb.stderr_text();
    if (!line) return "";
    const json failure = json::parse(*line);
    EXPECT_EQ(failure["code"], -3) << *line;
    EXPECT_EQ(kb.wait(20s), std::optional<int>(255));
    return failure["msg"];
}

// Damage the start meets before it can serve (opening the file, or migrating it) fails the start,
// saying so. Starts that meet the same file again name the copy kept of it; a file changed since
// (the same size, other bytes) is copied anew.
TEST(DamagedDatabase, DamageMetBeforeServingFailsTheStartSayingWhereTheFileAndItsCopyAre) {
    const std::vector<std::pair<std::string, void (*)(const fs::path&)>> damages = {
        {"schema page overwritten", damage_schema_page},
        // Every start's migrations read it.
        {"a table the migrations read", [](const fs::path& db) { damage_page_of(db, "llm_configs"); }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        TempDir home;
        run_once_and_stop(home.path());
        const fs::path db = home.path() / ".Quorvane" / "kb.db";
        {
            SQLite::Database c(db.string(), SQLite::OPEN_READWRITE);
            c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        damage(db);
        const std::string damaged = qv::test::read_file(db);

        const std::string msg = failed_start_text(home.path());
        EXPECT_NE(msg.find("知识库数据库已损坏：" + db.string()), std::string::npos) << msg;
        const auto copies = copies_of(db);
        EXPECT_EQ(copies.size(), 1u) << msg;
        if (copies.size() != 1) continue;
        EXPECT_NE(msg.find("副本：" + copies[0].string()), std::string::npos) << msg;
        EXPECT_EQ(qv::test::read_file(copies[0]), damaged);
        EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(qv::test::read_file(db), damaged) << "the file is never written over";
        const std::string log = qv::test::read_file(home.path() / ".Quorvane" / "logs" / "kb.log");
        EXPECT_NE(log.find("[kb] database damaged: " + db.string()), std::string::npos) << log;

        for (int start = 0; start < 2; ++start) {
            // A new second, a new name for a copy made.
            std::this_thread::sleep_for(1100ms);
            const std::string again = failed_start_text(home.path());
            EXPECT_NE(again.find("副本：" + copies[0].string()), std::string::npos) << again;
        }
        EXPECT_EQ(copies_of(db), copies);

        {
            std::this_thread::sleep_for(1100ms);
            std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(-1, std::ios::end);
            f.put(static_cast<char>(damaged.back() ^ 0x01));
        }
        const std::string changed = failed_start_text(home.path());
        const auto now = copies_of(db);
        EXPECT_EQ(now.size(), 2u) << changed;
        for (const auto& c : now) {
            if (c == copies[0]) continue;
            EXPECT_NE(changed.find("副本：" + c.string()), std::string::npos) << changed;
            EXPECT_TRUE(qv::test::read_file(c) == qv::test::read_file(db)) << c;
        }
        EXPECT_TRUE(qv::test::read_file(copies[0]) == damaged);
    }
}

// A copy the disk has no room for is removed, not left to take the last free space.
TEST(DamagedDatabase, ACopyTheDiskCannotHoldLeavesNothingBehind) {
    qv::test::SmallDisk disk(16 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    run_once_and_stop(disk.path());
    const fs::path db = disk.path() / ".Quorvane" / "kb.db";
    {
        // A file larger than the room the disk will have left.
        SQLite::Database c(db.string(), SQLite::OPEN_READWRITE);
        c.exec("CREATE TABLE filler(b BLOB)");
        c.exec("INSERT INTO filler VALUES (randomblob(4 * 1024 * 1024))");
        c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    damage_schema_page(db);
    const std::string damaged = qv::test::read_file(db);
    {
        // Room for the log's index and the log lines, half the file's size.
        struct statvfs st {};
        ASSERT_EQ(::statvfs(disk.path().c_str(), &st), 0);
        const std::uintmax_t room = static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
        const std::uintmax_t keep = damaged.size() / 2;
        ASSERT_GT(room, keep);
        std::ofstream f(disk.path() / "taken", std::ios::binary);
        const std::string block(1 << 16, 't');
        for (std::uintmax_t n = 0; n < room - keep; n += block.size()) f.write(block.data(), block.size());
        ASSERT_TRUE(f.flush()) << "the disk filled before the room was left";
    }

    const std::string msg = failed_start_text(disk.path());
    EXPECT_NE(msg.find("知识库数据库已损坏：" + db.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("未能另存损坏文件的副本"), std::string::npos) << msg;
    EXPECT_EQ(copies_of(db), std::vector<fs::path>{});
    EXPECT_TRUE(qv::test::read_file(db) == damaged) << "the file is never written over";
    const std::string log = qv::test::read_file(disk.path() / ".Quorvane" / "logs" / "kb.log");
    EXPECT_NE(log.find("[kb] database damaged: " + db.string()), std::string::npos) << log;
    EXPECT_NE(log.find("no copy could be kept"), std::string::npos) << log;
}

#ifdef QV_KB_TEST_HOOKS
// The start that re-created the emptied file failed later (its port was taken): the next one still
// says it was started over, once.
TEST(DamagedDatabase, StartedOverIsSaidByTheStartThatSucceeds) {
    TempDir home;
    run_once_and_stop(home.path());
    const fs::path data = home.path() / ".Quorvane";
    const fs::path db = data / "kb.db";
    fs::resize_file(db, 0);
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    const auto port = json::parse(qv::test::read_file(data / "kb.json"))["port"].get<std::uint16_t>();
    const fs::path gate = home.path() / "bind-gate";
    {
        ChildProcess kb(qv::test::bin_dir() / "quorvane_kb", {},
                        {{"HOME", home.path().string()}, {"QV_KB_TEST_BIND_GATE", gate.string()}});
        // The runtime file's port was found free, and kept, once the database is written.
        const fs::path log = db.string() + "-wal";
        std::error_code ec;
        for (int i = 0; i < 500 && !(fs::exists(log, ec) && fs::file_size(log, ec) > 0); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        const qv::test::HeldPort holder(port);
        ASSERT_TRUE(holder.bound()) << std::strerror(holder.error());
        std::ofstream(gate) << "go";
        auto line = kb.read_line(20s);
        ASSERT_TRUE(line) << kb.stderr_text();
        ASSERT_EQ(json::parse(*line)["code"], -4) << *line;
        EXPECT_EQ(kb.wait(20s), std::optional<int>(255));
    }
    fs::remove(gate);
    auto second = qv::test::start_kb_service(home.path());
    const json health = health_after(second.ready_line);
    EXPECT_EQ(health["database"], "started_over") << health.dump();
    second.proc->signal(SIGTERM);
    EXPECT_EQ(second.proc->wait(40s), std::optional<int>(0));
    const std::string said = "[kb] database " + db.string() + " was empty";
    EXPECT_EQ(count_of(qv::test::read_file(data / "logs" / "kb.log"), said), 1u);

    auto third = qv::test::start_kb_service(home.path());
    EXPECT_EQ(health_after(third.ready_line)["database"], "ok");
    third.proc->signal(SIGTERM);
    EXPECT_EQ(third.proc->wait(40s), std::optional<int>(0));
}
#endif

// The check reads the whole file; a stop during it ends it, unfinished: neither whole nor damaged.
TEST(DamagedDatabase, AStopEndsTheCheckUnfinished) {
    TempDir home;
    run_once_and_stop(home.path());
    const fs::path db = home.path() / ".Quorvane" / "kb.db";
    {
        // Small rows, many to a page: the check's cost goes with the number of cells.
        SQLite::Database c(db.string(), SQLite::OPEN_READWRITE);
        c.exec("PRAGMA synchronous=OFF");
        c.exec("CREATE TABLE filler(a INTEGER, b INTEGER)");
        c.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000) "
            "INSERT INTO filler SELECT i, i FROM n");
        c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto kb = qv::test::start_kb_service(home.path());
    kb.proc->signal(SIGTERM);
    EXPECT_EQ(kb.proc->wait(40s), std::optional<int>(0));
    const std::string said = kb.proc->stderr_text();
    EXPECT_EQ(said.find("[kb] database checked"), std::string::npos) << said;
    EXPECT_NE(said.find("[kb] database check interrupted"), std::string::npos) << said;
    EXPECT_EQ(said.find("[kb] database damaged"), std::string::npos) << said;
}

}  // namespace
