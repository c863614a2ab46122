/*
 * Tests the JSON-file store behind settings and notifications. Changes stay in memory and are
 * written once a quiet delay, timed on an injected clock, has passed since the last one. An
 * explicit save writes at once, and every save puts a new file in place of the old one. An
 * unreadable file is moved to a numbered .bak copy, and a failed save keeps or drops values as
 * each test shows. Most tests pair a ManualClock with the writer thread off, so time moves only by
 * advance() and writes come only from save_if_due, save, set_and_save or the store's destruction.
 * KvStores is checked for sharing one store per file and refusing names outside its folder.
 */
#include "shell/plugins/kv_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/test_paths.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::shell::KvStore;
using qv::shell::KvStores;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

json read_json(const fs::path& p) {
    return json::parse(read_file(p));
}

// A 100 ms quiet delay with no writer thread, so a due save is written only when a test calls
// save_if_due, saves explicitly or destroys the store.
KvStore::Options manual() {
    return {.auto_save_delay = 100ms, .background = false};
}

class KvStoreTest : public ::testing::Test {
  protected:
    qv::test::TempDir dir;
    qv::ManualClock clock;
    fs::path file() const { return dir.path() / "settings.json"; }
};

TEST_F(KvStoreTest, ChangesWithinTheDelayAreWrittenTogetherAfterTheLastOne) {
    auto store = KvStore::open(file(), clock, manual());
    ASSERT_TRUE(store) << store.error().detail;
    KvStore& s = **store;

    // Trace: a is set at 0 ms and is not due at 60; b is set at 60 and is not due at 120, only 60
    // ms after it; at 160 it is 100 ms after b, and both keys are written in one file.
    s.set("a", 1);
    clock.advance(60ms);
    EXPECT_FALSE(s.save_if_due());
    s.set("b", 2);  // restarts the delay
    clock.advance(60ms);
    EXPECT_FALSE(s.save_if_due()) << "120 ms after the first change but only 60 ms after the last";
    EXPECT_FALSE(fs::exists(file()));

    clock.advance(40ms);
    EXPECT_TRUE(s.save_if_due());
    EXPECT_EQ(read_json(file()), json({{"a", 1}, {"b", 2}}));
    EXPECT_FALSE(s.save_pending());

    clock.advance(1s);
    EXPECT_FALSE(s.save_if_due()) << "nothing changed since the write";
}

TEST_F(KvStoreTest, ExplicitSaveWritesAtOnceAndEndsThePendingAutoSave) {
    auto store = KvStore::open(file(), clock, manual());
    ASSERT_TRUE(store);
    (*store)->set("theme", "dark");
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(read_json(file()), json({{"theme", "dark"}}));
    clock.advance(200ms);
    // The explicit save ended the pending change, so the delay that would have run out at 100 ms
    // writes nothing.
    EXPECT_FALSE((*store)->save_if_due());
    // Two-space indentation: one JSON object people can read.
    EXPECT_EQ(read_file(file()), "{\n  \"theme\": \"dark\"\n}\n");
}

TEST_F(KvStoreTest, ReplacesTheFileWholeAndLeavesNoTemporaryFiles) {
    write_text(file(), R"({"keep":"me","old":1})");
    // The inode taken before the save lets the test tell a replacing file from one rewritten in
    // place.
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    auto store = KvStore::open(file(), clock, manual());
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->get("keep"), json("me"));
    ASSERT_TRUE((*store)->erase("old"));
    (*store)->set("new", json::array({1, 2}));
    ASSERT_TRUE((*store)->save());

    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one, not rewritten in place";
    EXPECT_EQ(read_json(file()), json({{"keep", "me"}, {"new", {1, 2}}}));
    // Only the target may remain in the folder, so any temporary file used for the replacement
    // must be gone once the save succeeds.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "settings.json");
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(KvStoreTest, MissingFileOpensEmptyAndIsNotCreatedByReading) {
    auto store = KvStore::open(file(), clock, manual());
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->length(), 0u);
    EXPECT_FALSE((*store)->get("theme"));
    clock.advance(1s);
    EXPECT_FALSE((*store)->save_if_due());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KvStoreTest, UnreadableFileOpensEmptyAndIsKeptAside) {
    // Text that does not parse, and JSON that parses but is not an object, all count as unreadable
    // and open an empty store.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"not JSON", "{\"theme\": "},
        {"an array", "[1,2]"},
        {"a string", "\"x\""},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the backup first lets each case land on the plain .bak name, not on a numbered
        // one.
        fs::remove(dir.path() / "settings.json.bak");
        write_text(file(), c.text);
        auto store = KvStore::open(file(), clock, manual());
        ASSERT_TRUE(store) << store.error().detail;
        EXPECT_EQ((*store)->length(), 0u);
        EXPECT_EQ(read_file(dir.path() / "settings.json.bak"), c.text);
        (*store)->set("theme", "light");
        ASSERT_TRUE((*store)->save());
        EXPECT_EQ(read_json(file()), json({{"theme", "light"}}));
    }
}

// A file damaged again in a later run is kept beside the first copy, never over it.
TEST_F(KvStoreTest, EachDamagedCopyIsKeptUnderItsOwnName) {
    // Each open finds new damaged text. The first copy goes to .bak and later ones to .bak.2 and
    // .bak.3. The damaged file is moved rather than copied, so with no save after it nothing is
    // left at the path.
    for (const char* text : {"{\"theme\": ", "[1]", "\"x\""}) {
        write_text(file(), text);
        auto store = KvStore::open(file(), clock, manual());
        ASSERT_TRUE(store) << store.error().detail;
    }
    EXPECT_EQ(read_file(dir.path() / "settings.json.bak"), "{\"theme\": ");
    EXPECT_EQ(read_file(dir.path() / "settings.json.bak.2"), "[1]");
    EXPECT_EQ(read_file(dir.path() / "settings.json.bak.3"), "\"x\"");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KvStoreTest, SaveFailureIsReportedAndMemoryKeepsTheValue) {
    const fs::path gone = dir.path() / "gone";
    fs::create_directory(gone);
    auto store = KvStore::open(gone / "s.json", clock, manual());
    ASSERT_TRUE(store);
    // The folder is removed after the open, so the save cannot write there and reports ENOENT,
    // while the value stays in memory.
    fs::remove(gone);
    (*store)->set("k", true);
    auto saved = (*store)->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().error, ENOENT) << saved.error().detail;
    EXPECT_EQ((*store)->get("k"), json(true));
}

// A value set with its save is taken only when the file holds it.
TEST_F(KvStoreTest, SetAndSaveTakesNothingTheFileDidNotTake) {
    auto store = KvStore::open(file(), clock, manual());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set_and_save({{"theme", "light"}}));
    EXPECT_EQ(read_json(file()), json({{"theme", "light"}}));
    EXPECT_FALSE((*store)->save_pending());

    fs::remove(file());
    fs::create_directory(file());  // a folder in the way refuses the rename, also for root
    auto refused = (*store)->set_and_save({{"theme", "dark"}, {"autostart", true}});
    // On a refused write neither key is taken and nothing is left pending, so the whole batch is
    // dropped, not queued for a later auto-save.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, EISDIR) << refused.error().detail;
    EXPECT_EQ((*store)->get("theme"), json("light"));
    EXPECT_FALSE((*store)->has("autostart"));
    EXPECT_FALSE((*store)->save_pending());

    // A change made beside it stays due for its own save.
    fs::remove(file());
    (*store)->set("close_to_tray", false);
    ASSERT_TRUE((*store)->set_and_save({{"theme", "dark"}}));
    // The file this save writes also holds close_to_tray, which was set apart from the batch.
    EXPECT_EQ(read_json(file()), json({{"theme", "dark"}, {"close_to_tray", false}}));
}

TEST_F(KvStoreTest, DestroyingTheStoreWritesPendingChanges) {
    {
        // Leaving this scope destroys the store, and that writes the change still waiting out its
        // delay.
        auto store = KvStore::open(file(), clock, manual());
        ASSERT_TRUE(store);
        (*store)->set("close_to_tray", false);
    }
    EXPECT_EQ(read_json(file()), json({{"close_to_tray", false}}));
}

TEST_F(KvStoreTest, ReloadDropsUnsavedChanges) {
    write_text(file(), R"({"a":1})");
    auto store = KvStore::open(file(), clock, manual());
    ASSERT_TRUE(store);
    (*store)->set("a", 2);
    // reload reads the file again: the unsaved 2 gives way to the stored 1, and the pending flag
    // is cleared.
    ASSERT_TRUE((*store)->reload());
    EXPECT_EQ((*store)->get("a"), json(1));
    EXPECT_FALSE((*store)->save_pending());
}

TEST(KvStoreBackground, WriterThreadSavesAfterTheScaledDelay) {
    qv::test::TempDir dir;
    qv::ScaledClock clock(10);  // 100 ms become 10 ms
    // Default options start the writer thread, which saves once the delay has passed on the scaled
    // clock.
    auto store = KvStore::open(dir.path() / "n.json", clock);
    ASSERT_TRUE(store);
    (*store)->set("list", json::array());
    bool written = false;
    // The loop waits both for the file and for no save pending, and gives up after 500 polls of 10
    // ms each.
    for (int i = 0; i < 500 && !written; ++i) {  // at most 5 s
        std::this_thread::sleep_for(10ms);
        written = fs::exists(dir.path() / "n.json") && !(*store)->save_pending();
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(read_json(dir.path() / "n.json"), json({{"list", json::array()}}));
}

TEST(KvStores, OneSharedStorePerFileInsideTheDataFolder) {
    qv::test::TempDir dir;
    qv::ManualClock clock;
    KvStores stores(dir.path() / "data", clock, manual());
    auto a = stores.open("settings.json");
    // A name that normalises to the same file gets the same store, compared by the object get()
    // returns.
    auto b = stores.open("./settings.json");
    auto c = stores.open("notifications.json");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_NE(a->get(), c->get());
    (*a)->set("theme", "dark");
    EXPECT_EQ((*b)->get("theme"), json("dark")) << "seen at once by the other opener";
    EXPECT_EQ((*a)->path(), dir.path() / "data" / "settings.json");
    EXPECT_TRUE(fs::is_directory(dir.path() / "data"));

    // An empty name, an absolute path and names that climb out with .. are all refused.
    for (const char* bad : {"", "/etc/passwd", "../outside.json", "a/../../b.json"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(stores.open(bad));
    }

    // With no folder, every open is refused.
    KvStores homeless(std::nullopt, clock, manual());
    EXPECT_FALSE(homeless.open("settings.json"));
}

}  // namespace
