/*
 * Tests reading and updating the app settings stored as settings.json in a KvStores over a temp
 * folder. A manual clock and foreground-only saving let each test decide when a save is due. A
 * fake launch-at-login records every switch and can be made to fail. Update checks the theme
 * first, then switches launch-at-login, then saves. The last tests reach the same functions
 * through the command registry with JSON arguments.
 */
#include "commands/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/test_paths.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::app::AppError;
using qv::app::AppSettings;
using qv::app::UpdateSettingsInput;

// Records every switch; fails them all when told to.
class FakeLaunchAtLogin final : public qv::shell::LaunchAtLogin {
  public:
    // When set, every enable and disable returns an error and enabled_ stays as it was.
    bool fail = false;
    // Holds every attempt in order, failed ones included.
    std::vector<bool> calls;  // true: enable

    std::expected<void, std::string> enable() override { return record(true); }
    std::expected<void, std::string> disable() override { return record(false); }
    std::expected<bool, std::string> is_enabled() const override { return enabled_; }

  private:
    // The call is pushed before the fail check, so a failed switch still shows in calls.
    std::expected<void, std::string> record(bool on) {
        calls.push_back(on);
        if (fail) return std::unexpected(std::string("permission denied"));
        enabled_ = on;
        return {};
    }
    bool enabled_ = false;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SettingsTest : public ::testing::Test {
  protected:
    qv::test::TempDir dir;
    qv::ManualClock clock;
    FakeLaunchAtLogin launch;
    // Kept optional so reset_stores can build a new KvStores and drop whatever an earlier one had
    // loaded.
    std::optional<qv::shell::KvStores> stores;

    void SetUp() override { reset_stores(); }
    // A fresh process: the next open reads the file again.
    void reset_stores() {
        // With background saving off, nothing is written on its own; a test saves through
        // update_settings or through save_if_due after moving the clock.
        stores.emplace(dir.path(), clock, qv::shell::KvStore::Options{.background = false});
    }
    fs::path file() const { return dir.path() / "settings.json"; }
    // Resets after writing, so the next open reads this text and not a store loaded earlier.
    void write_file(const std::string& text) {
        std::ofstream(file(), std::ios::binary) << text;
        reset_stores();
    }
    json on_disk() const { return json::parse(read_file(file())); }
    std::shared_ptr<qv::shell::KvStore> store() { return *stores->open("settings.json"); }
};

// With no file, the defaults are theme "system", autostart false and close_to_tray true. A key
// with the wrong type or null falls back to its own default, other keys are ignored, and "blue" is
// still read back even though update refuses it.
TEST_F(SettingsTest, ReadTable) {
    const struct {
        const char* name;
        std::optional<std::string> file;
        AppSettings expected;
    } cases[] = {
        {"no file", std::nullopt, {"system", false, true}},
        {"empty object", "{}", {"system", false, true}},
        {"all set", R"({"theme":"dark","autostart":true,"close_to_tray":false})", {"dark", true, false}},
        {"blue is read back", R"({"theme":"blue"})", {"blue", false, true}},
        {"wrong types", R"({"theme":3,"autostart":"true","close_to_tray":0})", {"system", false, true}},
        {"nulls", R"({"theme":null,"autostart":null,"close_to_tray":null})", {"system", false, true}},
        {"other keys ignored", R"({"lang":"en","close_to_tray":false})", {"system", false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file, so one case's file cannot leak into the next.
        fs::remove(file());
        if (c.file)
            write_file(*c.file);
        else
            reset_stores();
        auto got = qv::app::get_settings(*stores);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, c.expected);
        EXPECT_EQ(qv::app::close_to_tray(*stores), c.expected.close_to_tray);
        // Moving the clock 1s and finding no save due shows that reading marked nothing dirty; the
        // file exists only where the case wrote one.
        clock.advance(1s);
        EXPECT_FALSE(store()->save_if_due()) << "reading writes nothing";
        EXPECT_EQ(fs::exists(file()), c.file.has_value());
    }
}

TEST_F(SettingsTest, UpdateSetsGivenKeysSwitchesLaunchAndKeepsOtherKeys) {
    write_file(R"({"theme":"light","lang":"en","close_to_tray":true})");
    // autostart true gives exactly one enable call. All three keys are saved at once, and the
    // unknown "lang" key stays in the file.
    ASSERT_TRUE(qv::app::update_settings(*stores, launch,
                                         {.theme = "dark", .autostart = true, .close_to_tray = false}));
    EXPECT_EQ(launch.calls, std::vector<bool>{true});
    EXPECT_EQ(on_disk(),
              json({{"theme", "dark"}, {"autostart", true}, {"close_to_tray", false}, {"lang", "en"}}))
        << "saved at once, unknown keys left alone";
    EXPECT_FALSE(qv::app::close_to_tray(*stores)) << "the close handling sees it through the shared store";

    // Only autostart is given, so disable is called and theme keeps the "dark" set above.
    ASSERT_TRUE(qv::app::update_settings(*stores, launch, {.autostart = false}));
    EXPECT_EQ(launch.calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(on_disk()["autostart"], false);
    EXPECT_EQ(on_disk()["theme"], "dark") << "keys not given stay as they were";
}

// Even with nothing given, the store is saved, so the missing file is created as {} without any
// launch call.
TEST_F(SettingsTest, EmptyInputStillWritesTheStore) {
    ASSERT_FALSE(fs::exists(file()));
    ASSERT_TRUE(qv::app::update_settings(*stores, launch, {}));
    EXPECT_EQ(on_disk(), json::object());
    EXPECT_TRUE(launch.calls.empty());
}

TEST_F(SettingsTest, ThemeOutsideTheThreeIsRefusedBeforeAnythingChanges) {
    write_file(R"({"theme":"light","autostart":false})");
    // The theme match is exact: no case folding, no trimming, no empty value. Each refusal gives
    // the same invalid-param error before anything changes.
    for (const char* theme : {"Dark", "blue", " dark", "dark ", "", "SYSTEM"}) {
        SCOPED_TRACE(theme);
        auto r = qv::app::update_settings(*stores, launch,
                                          {.theme = theme, .autostart = true, .close_to_tray = false});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::invalid_param("主题值无效，必须为 light、dark 或 system"));
    }
    // The refusal comes before the switch, so the autostart true in the same input never reaches
    // launch-at-login and the file stays as written.
    EXPECT_TRUE(launch.calls.empty()) << "launch at login left untouched";
    EXPECT_EQ(qv::app::get_settings(*stores), (AppSettings{"light", false, true}));
    EXPECT_EQ(on_disk(), json({{"theme", "light"}, {"autostart", false}}));
}

TEST_F(SettingsTest, FailedLaunchSwitchKeepsTheOldStoredChoice) {
    write_file(R"({"theme":"light","autostart":false,"close_to_tray":true})");
    launch.fail = true;
    // The theme is set first and the launch switch then fails. close_to_tray is not applied and
    // nothing is saved, and the error replaces the fake's own text with a fixed message.
    auto r = qv::app::update_settings(*stores, launch,
                                      {.theme = "dark", .autostart = true, .close_to_tray = false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::message("开机自启设置失败")) << "the switch's own text is dropped";
    EXPECT_EQ(launch.calls, std::vector<bool>{true});

    auto now = qv::app::get_settings(*stores);
    ASSERT_TRUE(now);
    EXPECT_FALSE(now->autostart) << "the stored choice still matches the desktop's entry";
    EXPECT_TRUE(now->close_to_tray) << "nothing after the failed switch is applied";
    EXPECT_EQ(now->theme, "dark") << "the theme set before the switch stays";

    EXPECT_EQ(on_disk()["theme"], "light") << "no explicit save after the failure";
    // The "dark" theme set before the failure is still pending in memory, so once 100ms have
    // passed save_if_due writes it next to the old autostart and close_to_tray values.
    clock.advance(100ms);
    EXPECT_TRUE(store()->save_if_due());
    EXPECT_EQ(on_disk(), json({{"theme", "dark"}, {"autostart", false}, {"close_to_tray", true}}));
}

TEST_F(SettingsTest, StoreThatCannotBeOpenedIsAMessage) {
    // With no folder, the store cannot be opened. Both calls return a Message-kind error, launch
    // is not touched, and close_to_tray falls back to its default true.
    qv::shell::KvStores homeless(std::nullopt, clock);
    auto got = qv::app::get_settings(homeless);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AppError::Kind::Message);
    EXPECT_FALSE(got.error().text().empty());
    auto upd = qv::app::update_settings(homeless, launch, {.autostart = true});
    ASSERT_FALSE(upd);
    EXPECT_EQ(upd.error().kind(), AppError::Kind::Message);
    EXPECT_TRUE(launch.calls.empty());
    EXPECT_TRUE(qv::app::close_to_tray(homeless));
}

// What could not be saved is not shown as set: the close handling still sees the stored choice.
TEST_F(SettingsTest, SaveFailureIsSaidWithItsCauseAndTakesNothing) {
    const fs::path gone = dir.path() / "gone";
    fs::create_directory(gone);
    qv::shell::KvStores in_gone(gone, clock, qv::shell::KvStore::Options{.background = false});
    // The store is opened while the folder exists; removing the folder afterwards makes the save
    // inside update_settings fail.
    ASSERT_TRUE(in_gone.open("settings.json"));
    fs::remove(gone);
    auto r = qv::app::update_settings(in_gone, launch, {.close_to_tray = false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::message("文件或文件夹不存在，设置未保存"));
    // The unsaved false is not taken, so close_to_tray still reads the default true.
    EXPECT_TRUE(qv::app::close_to_tray(in_gone));
}

TEST_F(SettingsTest, CommandsThroughTheRegistry) {
    auto reg = qv::app::CommandRegistry::with_placeholders();
    // Installing replaces the placeholders for both names with bodies bound to this store and
    // fake.
    qv::app::install_settings_commands(reg, *stores, launch);
    EXPECT_FALSE(reg.is_placeholder("get_settings"));
    EXPECT_FALSE(reg.is_placeholder("update_settings"));
    qv::app::AppState state;
    const auto& get = *qv::app::find_command("get_settings");
    const auto& update = *qv::app::find_command("update_settings");

    // A null close_to_tray counts as not given and the unknown "extra" key is ignored. A
    // successful update returns JSON null.
    auto done = reg.invoke(update, R"({"input":{"theme":"dark","close_to_tray":null,"extra":1}})", state);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->str(), "null");
    auto got = reg.invoke(get, "{}", state);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, json({{"theme", "dark"}, {"autostart", false}, {"close_to_tray", true}}));

    auto dark = reg.invoke(update, R"({"input":{"theme":"Dark","autostart":true}})", state);
    ASSERT_FALSE(dark);
    // A failing command returns its error as a JSON string, prefixed ahead of the invalid-param
    // text.
    EXPECT_EQ(*dark.error().begin(), '"');
    EXPECT_EQ(json::parse(dark.error()), "参数无效: 主题值无效，必须为 light、dark 或 system");
    EXPECT_TRUE(launch.calls.empty());

    // A duplicate key, a wrong value type, a missing input and a non-object input are all rejected
    // while the arguments are parsed, as invalid args for `input`.
    for (const char* bad : {R"({"input":{"theme":"dark","theme":"light"}})",
                            R"({"input":{"autostart":"yes"}})", R"({})", R"({"input":5})"}) {
        SCOPED_TRACE(bad);
        auto r = reg.invoke(update, bad, state);
        ASSERT_FALSE(r);
        EXPECT_NE(json::parse(r.error()).get<std::string>().find("invalid args `input`"), std::string::npos)
            << r.error();
    }
    // Neither the refused theme nor the bad argument sets reached the store.
    EXPECT_EQ(store()->get("theme"), json("dark")) << "refused calls changed nothing";
}

TEST(SettingsRegistry, ApplicationRegistryHasTheSettingsBodies) {
    // The application's own registry already holds the settings bodies, with no separate install
    // call.
    auto reg = qv::app::make_command_registry();
    EXPECT_FALSE(reg.is_placeholder("get_settings"));
    EXPECT_FALSE(reg.is_placeholder("update_settings"));
}

}  // namespace
