// Records reach the page with their members in declaration order: through the dispatcher's reply
// text for command results, through the event bus's script for event payloads.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "commands/auth.hpp"
#include "commands/notifications.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "commands/system.hpp"
#include "config/capabilities.hpp"
#include "run/command_wiring.hpp"
#include "fixtures/test_paths.hpp"
#include "server/sidecar_events.hpp"
#include "shell/dispatcher.hpp"
#include "shell/event_bus.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "shell/testing/recording_opener.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;
using nlohmann::ordered_json;

// Its methods change nothing and always succeed, and is_enabled answers false, so the settings
// commands get a launch-at-login port whose state is fixed.
class NoLaunchAtLogin final : public qv::shell::LaunchAtLogin {
  public:
    std::expected<void, std::string> enable() override { return {}; }
    std::expected<void, std::string> disable() override { return {}; }
    std::expected<bool, std::string> is_enabled() const override { return false; }
};

// Copies the keys in the order items() walks them. ordered_json keeps insertion order, so for a
// parsed reply this is the order the text listed them in.
Keys keys_of(const ordered_json& object) {
    Keys keys;
    for (const auto& [k, _] : object.items()) keys.push_back(k);
    return keys;
}

// The user as the daemon might send it: keys in an order of its own.
qv::app::UserInfo signed_in_user() {
    // avatar is never assigned here, yet the expected user keys list it, so the reply carries that
    // member even when it holds its default.
    qv::app::UserInfo user;
    user.id = 7;
    user.created_at = "2024-01-02";
    user.updated_at = "2024-03-04";
    user.name = "林";
    user.open_id = "oid-1";
    // open_id comes back under the key openID, so the cases also pin the wire names, not just
    // their order.
    user.secure = {.open_id = "oid-1", .logged = true};
    user.set = qv::app::UserSysSettings{};
    return user;
}

class KeyOrder : public ::testing::Test {
  protected:
    // The four body installers fill bodies_ before install_app_commands links it into app_,
    // together with state_; app_ is the registry the dispatcher serves.
    KeyOrder() : bodies_(qv::app::CommandRegistry::with_placeholders()) {
        // A fixed wall time keeps the notification timestamps the same on every run.
        clock_.set_wall(std::chrono::system_clock::time_point(1'700'000'000'000ms));
        qv::app::install_settings_commands(bodies_, stores_, launch_);
        qv::app::install_auth_commands(bodies_, sink_, {});
        qv::app::install_system_commands(bodies_, opener_);
        qv::app::install_notification_commands(bodies_, list_);
        qv::app::install_app_commands(app_, bodies_, state_);
        // The user is signed in, so get_user_info finds a user to return.
        state_.server_data.with([](qv::app::ServerData& d) {
            d.logged_in = true;
            d.user = signed_in_user();
        });
    }

    // The result text of the reply the page gets, read with its order kept.
    ordered_json result_of(const std::string& command) {
        // The promise carries the reply from whatever thread the dispatcher calls back on to the
        // waiting test.
        std::promise<qv::shell::Json> done;
        auto reply = done.get_future();
        dispatcher_.dispatch({{"cmd", command}, {"args", qv::shell::Json::object()}},
                             {"main", "main", "quorvane://localhost/index.html", true},
                             [&done](qv::shell::Json r) { done.set_value(std::move(r)); });
        // After 5 s with no reply, the text no reply comes back as a JSON string, so the callers'
        // shape assertions fail on it and the test does not hang.
        if (reply.wait_for(5s) != std::future_status::ready) return "no reply";
        const auto r = reply.get();
        // A refused reply, or one without a string json member, comes back as its whole dump so a
        // failing assertion shows it. Otherwise the result text is parsed into ordered_json, which
        // keeps the text's key order.
        if (r.value("ok", false) != true || !r.contains("json") || !r["json"].is_string()) return r.dump();
        return ordered_json::parse(r["json"].get<std::string>());
    }

    // Members are built in declaration order and destroyed in reverse. The folder and clock come
    // before stores_, stores_ and sink_ before list_, and the registries and pool before
    // dispatcher_, which is torn down first.
    qv::test::TempDir dir_;
    qv::ManualClock clock_;
    qv::shell::KvStores stores_{dir_.path(), clock_, {.background = false}};
    NoLaunchAtLogin launch_;
    qv::shell::testing::RecordingEventSink sink_;
    qv::shell::testing::RecordingOpener opener_;
    qv::app::NotificationList list_{stores_, clock_, &sink_};
    qv::app::AppState state_;
    qv::app::CommandRegistry bodies_;
    qv::shell::CommandRegistry app_, plugins_;
    qv::shell::WorkerPool pool_{2};
    qv::shell::Dispatcher dispatcher_{qv::config::access_tables(), app_, plugins_, pool_};
};

TEST_F(KeyOrder, CommandResultsKeepDeclarationOrder) {
    ASSERT_TRUE(list_.push(qv::app::NotifKind::Warning, "账号已退出", "抖音", "logout", R"({"b":1,"a":2})"));

    const ordered_json settings = result_of("get_settings");
    const ordered_json user = result_of("get_user_info");
    const ordered_json info = result_of("get_system_info");
    const ordered_json notifications = result_of("get_notifications");
    // The cases index user by key and notifications by position on const values, so these guards
    // stop the test before an index is taken on the wrong shape.
    ASSERT_TRUE(user.is_object()) << user.dump();
    ASSERT_TRUE(notifications.is_array() && notifications.size() == 1) << notifications.dump();

    struct Case {
        const char* what;
        ordered_json value;
        Keys keys;
    };
    // Each key list is compared whole, so a missing, extra or moved key fails its case.
    const Case cases[] = {
        {"settings", settings, {"theme", "autostart", "close_to_tray"}},
        {"user", user, {"id", "created_at", "updated_at", "name", "avatar", "open_id", "secure", "set"}},
        {"user.secure", user["secure"], {"openID", "logged"}},
        {"user.set", user["set"], {"watchEnable", "watchInterval", "browserType", "fingerBrowser", "proxyCheckAddr"}},
        {"system information", info, {"os_name", "os_version", "hostname", "arch", "cpu_count"}},
        {"notification", notifications[0],
         {"id", "kind", "title", "body", "event_type", "data", "timestamp", "read"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.value), c.keys) << c.what << ": " << c.value.dump();
}

// The bus hands a listening page the payload as text, which the page parses itself.
TEST_F(KeyOrder, EventPayloadsKeepDeclarationOrderToThePage) {
    std::vector<std::string> payloads;
    // The first function runs each job at once, so every emit delivers inside the call and
    // payloads is filled before the next line. The delivery callback keeps only the payload text.
    qv::shell::EventBus bus([](std::function<void()> fn) { fn(); },
                            [&](const std::string&, const qv::shell::EventBus::Delivery& d) { payloads.push_back(d.payload); });
    bus.listen("main", "daemon:state-changed", 1);
    bus.listen("main", "notification:new", 2);

    qv::app::SinkDaemonEvents daemon(bus, {});
    // The expected text below keeps the empty string as "" and turns the empty optional into null,
    // with both keys present.
    ASSERT_TRUE(daemon.state_changed({.logged_in = true, .port = 9000, .chrome = "", .edge = std::nullopt}));
    // A second list on the same stores, with the bus as its sink, so its push reaches the
    // notification:new listener.
    qv::app::NotificationList list{stores_, clock_, &bus};
    ASSERT_TRUE(list.push(qv::app::NotifKind::Info, "同步完成", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(payloads.size(), 2u);

    const auto payload_of = [](const std::string& text) { return ordered_json::parse(text); };
    const ordered_json state = payload_of(payloads[0]);
    EXPECT_EQ(keys_of(state), (Keys{"logged_in", "port", "chrome", "edge"})) << payloads[0];
    EXPECT_EQ(state, ordered_json::parse(R"({"logged_in":true,"port":9000,"chrome":"","edge":null})"));
    // The expected keys include body but neither event_type nor data, unlike the notification
    // record the command returns.
    EXPECT_EQ(keys_of(payload_of(payloads[1])), (Keys{"id", "kind", "title", "body", "timestamp", "read"}))
        << payloads[1];

    // A braced list is still taken as an object, as the error events write theirs.
    bus.listen("main", "daemon:error", 3);
    // The payload is a nested braced list of pairs, the form the error events use.
    bus.emit_all("daemon:error", {{"message", "认证已失效"}});
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payload_of(payloads[2]), ordered_json({{"message", "认证已失效"}}));
}

}  // namespace
