// What a start finds after kills and damage: the temporary files of interrupted saves go, every
// damaged store file is kept under a name of its own, and the user is told once of each.
#include "run/stored_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/test_paths.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sorted because directory iteration order is unspecified, so comparisons are stable.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
}

class StartingOver : public ::testing::Test {
  protected:
    fs::path data() const { return home_.path() / "data"; }
    fs::path assets() const { return home_.path() / "assets"; }

    // One start of the application over the same folders: fresh stores, as a new process has.
    std::vector<fs::path> start() {
        // Each call builds new stores over the same folders; `clock_` and `sink_` persist across
        // calls, so sink counts add up over starts.
        qv::shell::KvStores stores(data(), clock_, {.background = false});
        qv::app::TemplateStore templates(data());
        qv::app::NotificationList notifications(stores, clock_, &sink_);
        // Returns the paths under which damaged store files were kept; empty when nothing was
        // damaged.
        auto kept = qv::app::check_stored_files({stores, templates, notifications, {data(), assets()}});
        auto listed = notifications.load();
        // A failed load counts as an empty list.
        listed_ = listed ? *listed : std::vector<qv::app::Notification>{};
        return kept;
    }

    qv::test::TempDir home_;
    qv::ManualClock clock_;
    qv::shell::testing::RecordingEventSink sink_;
    std::vector<qv::app::Notification> listed_;
};

TEST_F(StartingOver, TemporaryFilesOfInterruptedSavesAreRemovedAndNothingElse) {
    // Removed names follow one shape: a leading dot, a file name, ".tmp-" and twelve lowercase hex
    // digits.
    const std::vector<std::string> left = {".settings.json.tmp-0123456789ab",
                                           ".notifications.json.tmp-a1b2c3d4e5f6",
                                           ".fingerprint-templates.json.tmp-ffffffffffff"};
    for (const auto& name : left) qv::test::write_file(data() / name, "{\"cut");
    qv::test::write_file(assets() / ".3f2b.png.tmp-00aa00aa00aa", "PN");
    qv::test::write_file(data() / "settings.json", R"({"theme":"dark"})");
    qv::test::write_file(assets() / "3f2b.png", "PNG");
    // Names that only look alike are someone else's.
    for (const char* other : {".settings.json.tmp-0123", ".settings.json.tmp-0123456789AB",
                              "settings.json.tmp-0123456789ab", ".notes.tmp-0123456789abc"}) {
        qv::test::write_file(data() / other, "x");
    }
    // A directory with a matching name is kept too.
    fs::create_directory(data() / ".folder.tmp-0123456789ab");

    // Valid files are neither kept aside nor reported.
    EXPECT_TRUE(start().empty());
    EXPECT_EQ(files_in(data()),
              (std::vector<std::string>{".folder.tmp-0123456789ab", ".notes.tmp-0123456789abc",
                                        ".settings.json.tmp-0123", ".settings.json.tmp-0123456789AB",
                                        "settings.json", "settings.json.tmp-0123456789ab"}));
    // The same rule applies to the assets folder.
    EXPECT_EQ(files_in(assets()), std::vector<std::string>{"3f2b.png"});
    EXPECT_EQ(qv::test::read_file(data() / "settings.json"), R"({"theme":"dark"})");
    EXPECT_TRUE(listed_.empty());
}

TEST_F(StartingOver, EachDamagedFileIsKeptAndToldOnce) {
    // This name is taken, so the damaged settings file goes to the next free name, `.bak.2`.
    qv::test::write_file(data() / "settings.json.bak", "an earlier copy");
    qv::test::write_file(data() / "settings.json", "{\"theme\":");
    // Both this file and the templates file are valid JSON, yet their contents are rejected and
    // treated as damage.
    qv::test::write_file(data() / "notifications.json", "[]");
    qv::test::write_file(data() / "fingerprint-templates.json", R"({"list":[{"id":1}]})");

    const auto kept = start();
    // One kept path per damaged file, in the order settings, notifications, templates.
    EXPECT_EQ(kept, (std::vector<fs::path>{data() / "settings.json.bak.2", data() / "notifications.json.bak",
                                           data() / "fingerprint-templates.json.bak"}));
    EXPECT_EQ(qv::test::read_file(data() / "settings.json.bak"), "an earlier copy") << "no copy is replaced";
    EXPECT_EQ(qv::test::read_file(data() / "settings.json.bak.2"), "{\"theme\":");
    EXPECT_EQ(qv::test::read_file(data() / "notifications.json.bak"), "[]");
    EXPECT_EQ(qv::test::read_file(data() / "fingerprint-templates.json.bak"), R"({"list":[{"id":1}]})");

    // One unread warning per damaged file; all three share the same title.
    ASSERT_EQ(listed_.size(), 3u);
    for (const auto& n : listed_) {
        EXPECT_EQ(n.kind, qv::app::NotifKind::Warning);
        EXPECT_EQ(n.title, "设置文件无法读取");
        EXPECT_FALSE(n.read);
    }
    // The body names the path the damaged file was kept under.
    EXPECT_EQ(listed_[0].body, "settings.json 无法读取，原文件已保留为 " +
                                   (data() / "settings.json.bak.2").string() + "；设置已恢复为默认值");
    EXPECT_EQ(sink_.named("notification:new").size(), 3u);

    // The damaged files were moved aside, so the next start finds nothing to keep or tell.
    EXPECT_TRUE(start().empty());
    // `sink_` is shared between starts, so an unchanged count means no new notices.
    EXPECT_EQ(sink_.named("notification:new").size(), 3u);
    EXPECT_EQ(listed_.size(), 3u);
}

}  // namespace
