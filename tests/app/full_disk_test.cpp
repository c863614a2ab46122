// A save that fails is never shown as done: with the home folder on a real small disk that is
// full or read-only, each of the application's own saves (settings, notifications, fingerprint
// templates, the editor's pictures) fails through its real command with its cause in Chinese,
// keeps what is stored and leaves nothing half-written behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/editor.hpp"
#include "commands/fingerprint_templates.hpp"
#include "commands/notifications.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "core/app_state.hpp"
#include "fixtures/small_disk.hpp"
#include "fixtures/test_paths.hpp"
#include "server/notifications.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "text/base64.hpp"
#include "util/clock.hpp"

namespace {

// The identities of the files and folders flushed by this process, in order: fsync below records
// every call before making it.
std::mutex g_synced_mutex;
std::vector<std::pair<dev_t, ino_t>> g_synced;

}  // namespace

// Every fsync of the process passes here first (the executable's definition wins over the C
// library's), so a test can ask whether a file reached the disk before its path was handed back.
extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        std::lock_guard lock(g_synced_mutex);
        g_synced.emplace_back(st.st_dev, st.st_ino);
    }
    return real(fd);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool was_synced(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard lock(g_synced_mutex);
    return std::ranges::find(g_synced, std::pair{st.st_dev, st.st_ino}) != g_synced.end();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
}

class LaunchAtLoginThatWorks final : public qv::shell::LaunchAtLogin {
  public:
    std::vector<bool> calls;
    std::expected<void, std::string> enable() override { return record(true); }
    std::expected<void, std::string> disable() override { return record(false); }
    std::expected<bool, std::string> is_enabled() const override { return enabled; }
    bool enabled = false;

  private:
    std::expected<void, std::string> record(bool on) {
        calls.push_back(on);
        enabled = on;
        return {};
    }
};

class FullDisk : public ::testing::Test {
  protected:
    FullDisk() : disk_(256 * 1024), registry_(qv::app::CommandRegistry::with_placeholders()) {}

    void SetUp() override {
        if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
        ::setenv("HOME", disk_.path().c_str(), 1);  // each test runs in its own process
        stores_.emplace(data_dir(), clock_, qv::shell::KvStore::Options{.background = false});
        templates_.emplace(data_dir());
        notifications_.emplace(*stores_, clock_, &sink_);
        qv::app::install_settings_commands(registry_, *stores_, launch_);
        qv::app::install_fingerprint_template_commands(registry_, *templates_);
        qv::app::install_notification_commands(registry_, *notifications_);
        qv::app::install_editor_commands(registry_);
    }

    fs::path data_dir() const { return disk_.path() / ".local" / "share" / "com.quorvane.app"; }
    fs::path assets() const { return disk_.path() / ".Quorvane" / "editor-assets"; }

    // The result as JSON, or the text the page is rejected with.
    std::expected<json, std::string> call(const char* name, const std::string& args) {
        auto r = registry_.invoke(*qv::app::find_command(name), args, state_);
        if (!r) return std::unexpected(json::parse(r.error()).get<std::string>());
        return r->parse();
    }
    std::string error_of(const char* name, const std::string& args) {
        auto r = call(name, args);
        return r ? "no error: " + r->dump() : r.error();
    }
    json on_disk(const char* name) const { return json::parse(qv::test::read_file(data_dir() / name)); }

    qv::test::SmallDisk disk_;
    qv::ManualClock clock_;
    LaunchAtLoginThatWorks launch_;
    std::optional<qv::shell::KvStores> stores_;
    std::optional<qv::app::TemplateStore> templates_;
    qv::shell::testing::RecordingEventSink sink_;
    std::optional<qv::app::NotificationList> notifications_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

// The page is told, in Chinese, that the theme was not saved; the application answers what is
// stored, and the refused value is not written later behind the user's back.
TEST_F(FullDisk, ASettingThatCannotBeWrittenIsRefusedInChineseAndWhatIsStoredStays) {
    ASSERT_TRUE(call("update_settings", R"({"input":{"theme":"light"}})"));
    disk_.fill();

    EXPECT_EQ(error_of("update_settings", R"({"input":{"theme":"dark"}})"), "磁盘空间不足，设置未保存");
    EXPECT_EQ(call("get_settings", "{}"),
              json({{"theme", "light"}, {"autostart", false}, {"close_to_tray", true}}));
    EXPECT_EQ(on_disk("settings.json"), json({{"theme", "light"}}));
    EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"settings.json"}) << "no temporary file stays";

    // Launch at login is put back as it was: the desktop's entry follows the stored choice.
    EXPECT_EQ(error_of("update_settings", R"({"input":{"autostart":true}})"), "磁盘空间不足，设置未保存");
    EXPECT_FALSE(launch_.enabled);
    EXPECT_FALSE(call("get_settings", "{}")->at("autostart").get<bool>());

    disk_.free_space();
    clock_.advance(1s);
    EXPECT_FALSE((*stores_->open("settings.json"))->save_if_due()) << "nothing refused is left to be saved";
    EXPECT_EQ(on_disk("settings.json"), json({{"theme", "light"}}));
    ASSERT_TRUE(call("update_settings", R"({"input":{"theme":"dark"}})"));
    EXPECT_EQ(on_disk("settings.json"), json({{"theme", "dark"}}));
}

TEST_F(FullDisk, AReadOnlyFolderIsNamedAsSuch) {
    ASSERT_TRUE(call("update_settings", R"({"input":{"close_to_tray":true}})"));
    disk_.make_read_only(true);
    EXPECT_EQ(error_of("update_settings", R"({"input":{"close_to_tray":false}})"),
              "文件夹只读，无法写入，设置未保存");
    EXPECT_EQ(call("get_settings", "{}")->at("close_to_tray"), true);
    disk_.make_read_only(false);
}

TEST_F(FullDisk, ANotificationChangeThatCannotBeWrittenLeavesTheStoredList) {
    auto pushed =
        notifications_->push(qv::app::NotifKind::Info, "发布完成", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(pushed) << pushed.error().display();
    disk_.fill();

    EXPECT_EQ(error_of("mark_notification_read", json({{"id", pushed->id}}).dump()),
              "磁盘空间不足，通知未保存");
    auto listed = call("get_notifications", "{}");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["read"], false) << "the page reloads the list and shows what is stored";

    auto refused =
        notifications_->push(qv::app::NotifKind::Info, "第二条", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "磁盘空间不足，通知未保存");
    EXPECT_EQ(call("get_notifications", "{}")->size(), 1u);
    EXPECT_EQ(sink_.named("notification:new").size(), 1u) << "what was not saved is not announced";
}

TEST_F(FullDisk, ATemplateThatCannotBeWrittenIsNotListed) {
    ASSERT_TRUE(call("create_fingerprint_template", R"({"name":"美区 A"})"));
    disk_.fill();

    EXPECT_EQ(error_of("create_fingerprint_template", R"({"name":"美区 B"})"),
              "磁盘空间不足，指纹模板未保存");
    auto listed = call("get_fingerprint_templates", "{}");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["name"], "美区 A");
}

// The editor's picture: nothing half-written stays in editor-assets, and the cause is said.
TEST_F(FullDisk, APictureThatCannotBeSavedLeavesNothingBehind) {
    const std::string payload = qv::text::base64_encode(std::string(64 * 1024, 'p'));
    const std::string args = json({{"data", payload}, {"ext", "png"}}).dump();
    ASSERT_TRUE(call("save_image_bytes", args));
    const auto before = names_in(assets());
    ASSERT_EQ(before.size(), 1u);
    disk_.fill();

    EXPECT_EQ(error_of("save_image_bytes", args), "磁盘空间不足，图片未保存");
    EXPECT_EQ(names_in(assets()), before);

    disk_.free_space();
    disk_.make_read_only(true);
    EXPECT_EQ(error_of("save_image_bytes", args), "文件夹只读，无法写入，图片未保存");
    disk_.make_read_only(false);
}

// The path handed back names a file already on the disk, its folder entry too: an article saved
// with it cannot point at an empty file after a power cut.
TEST_F(FullDisk, ASavedPictureIsFlushedBeforeItsPathIsHandedBack) {
    const std::string args = json({{"data", qv::text::base64_encode("picture")}, {"ext", "png"}}).dump();
    auto saved = call("save_image_bytes", args);
    ASSERT_TRUE(saved) << saved.error();
    const fs::path file = saved->get<std::string>();
    EXPECT_EQ(qv::test::read_file(file), "picture");
    EXPECT_TRUE(was_synced(file));
    EXPECT_TRUE(was_synced(assets()));
}

}  // namespace
