/*
 * Tests the app's update flow at two levels. AppUpdater is driven by a scripted FakeUpdater
 * through a Harness that records events, a call log and restarts: check_for_update stores and
 * announces a release, while install_update checks again, downloads, stops the sidecars, installs
 * and schedules a restart, restoring the sidecars and reporting failure when a step fails or
 * throws. The date, progress and failure-text helpers are checked alone. Last, the real shell
 * updater fetches from a loopback ScriptedServer, verifies a minisign signature from a fresh key
 * and replaces a temporary file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/updater.hpp"
#include "core/app_state.hpp"
#include "fixtures/minisign_signer.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/testing/recording_event_sink.hpp"

namespace fs = std::filesystem;
using qv::app::AppUpdater;
using qv::shell::AppRelease;
using qv::shell::testing::RecordingEventSink;
using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

using qv::test::read_file;
using qv::test::write_file;

TEST(AppUpdateFigures, DatesProgressAndFailureTexts) {
    struct Date {
        const char* raw;
        const char* shown;
    };
    const Date dates[] = {
        {"2024-05-01T08:30:00Z", "2024-05-01 8:30:00.0 +00:00:00"},
        {"2024-05-01T08:30:00-05:30", "2024-05-01 8:30:00.0 -05:30:00"},
        {"2024-12-31T23:05:09.250+08:00", "2024-12-31 23:05:09.25 +08:00:00"},
    };
    for (const auto& d : dates) {
        auto parsed = qv::shell::parse_rfc3339(d.raw);
        ASSERT_TRUE(parsed.has_value()) << d.raw;
        EXPECT_EQ(qv::app::format_release_date(parsed), d.shown) << d.raw;
    }
    EXPECT_EQ(qv::app::format_release_date(std::nullopt), "未知日期");
    for (const char* bad : {"2024-05-01", "2024-05-01T08:30:00", "2024-13-01T08:30:00Z", "2024-05-01T08:30:00+5"}) {
        EXPECT_FALSE(qv::shell::parse_rfc3339(bad).has_value()) << bad;
    }

    struct Figure {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        std::uint32_t figure;
    };
    // With a known total the figure is received times 100 over total, without clamping: 2,621,440
    // of 10,485,760 gives 25 and 300 of 100 gives 300, while a zero total gives the largest 32-bit
    // value and nothing received gives 0. Without a total, 5,500,000 bytes give 5 and 200 MiB give
    // 99.
    const Figure figures[] = {{2'621'440, 10'485'760, 25},      {5'500'000, std::nullopt, 5},
                              {200ull << 20, std::nullopt, 99}, {300, 100, 300},
                              {1, 0, 4'294'967'295u},           {0, 1000, 0}};
    for (const auto& f : figures) EXPECT_EQ(qv::app::install_progress(f.received, f.total), f.figure) << f.received;

    struct Text {
        const char* updater;
        const char* shown;
    };
    // Failure texts are chosen by what the updater's message contains: minisign encoding errors
    // mean an invalid signature, any mention of signature means tampering even beside network,
    // lowercase network or connection mean a network error, and other messages, a capitalised
    // Network included, keep their text behind a general install-failed prefix.
    const Text texts[] = {
        {"Invalid encoding in minisign data: x", "签名验证失败: 更新包签名无效，请联系开发者"},
        {"signature and network", "签名验证失败: 更新包可能已被篡改"},
        {"network error: refused", "网络错误: 下载失败，请检查网络连接"},
        {"connection reset", "网络错误: 下载失败，请检查网络连接"},
        {"Network down", "更新安装失败: Network down"},
        // The updater's own words for a refused or oversized package read in Chinese too.
        {"download failed with status 404 Not Found", "下载失败: 服务器返回 HTTP 404 Not Found"},
        {"the package is too large: response body exceeds 2000 bytes", "下载失败: 更新包超过大小上限"},
    };
    for (const auto& t : texts) EXPECT_EQ(qv::app::install_failure_text(t.updater), t.shown) << t.updater;
}

// Answers as scripted and records what it was asked.
class FakeUpdater : public qv::shell::Updater {
  public:
    // One script is shared by every updater the harness makes, so a test can change answers
    // between calls and the next updater sees them.
    struct Script {
        std::vector<std::expected<std::optional<AppRelease>, std::string>> checks;
        std::vector<std::size_t> chunks;
        std::optional<std::uint64_t> total;
        std::optional<std::string> download_error;
        std::optional<std::string> install_error;
        std::vector<std::string>* log = nullptr;
        std::function<void()> during_download;
        std::string throw_at;  // "check", "download" or "install" throws, as a failed allocation does
    };
    explicit FakeUpdater(Script& s) : s_(s) {}
    std::expected<std::optional<AppRelease>, std::string> check() override {
        maybe_throw("check");
        // Answers are used in order, but the last one stays, so every later check repeats it.
        auto r = s_.checks.front();
        if (s_.checks.size() > 1) s_.checks.erase(s_.checks.begin());
        return r;
    }
    std::expected<std::string, std::string> download(const AppRelease&, const OnChunk& on_chunk,
                                                     const std::function<void()>&,
                                                     const qv::CancelToken&) override {
        s_.log->push_back("download");
        if (s_.during_download) s_.during_download();
        // Chunks are reported before any scripted throw or error, so progress is delivered even in
        // a failing download.
        for (auto c : s_.chunks) on_chunk(c, s_.total);
        maybe_throw("download");
        if (s_.download_error) return std::unexpected(*s_.download_error);
        return std::string("bytes");
    }
    std::expected<void, std::string> install(const std::string&) override {
        s_.log->push_back("install");
        maybe_throw("install");
        if (s_.install_error) return std::unexpected(*s_.install_error);
        return {};
    }

  private:
    void maybe_throw(std::string_view step) const {
        // The thrown message is broken followed by the step name, which the tests look for in the
        // final failure text.
        if (s_.throw_at == step) throw std::runtime_error("broken " + s_.throw_at);
    }
    Script& s_;
};

AppRelease release_240() {
    return {"2.4.0", std::nullopt, qv::shell::parse_rfc3339("2024-05-01T08:30:00Z"), "c2ln", "https://r/q", 10};
}

// Members are built in declaration order, so sink, log, script and state exist before updater,
// whose callbacks capture this and use them; updater is also destroyed first.
struct Harness {
    RecordingEventSink sink;
    std::vector<std::string> log;
    FakeUpdater::Script script{.log = &log};
    std::optional<std::string> make_error;
    std::atomic<int> restarts{0};
    qv::app::AppState state;
    // Each call builds a fresh FakeUpdater over the shared script after honouring a scripted throw
    // or make_error, so a failure can be set up after a first successful check.
    AppUpdater updater{{.events = sink,
                        .make_updater = [this]() -> std::expected<std::unique_ptr<qv::shell::Updater>, std::string> {
                            if (script.throw_at == "make") throw std::runtime_error("broken make");
                            if (make_error) return std::unexpected(*make_error);
                            return std::make_unique<FakeUpdater>(script);
                        },
                        .current_version = "2.3.2",
                        .stop_sidecars =
                            [this] {
                                log.push_back("stop sidecars");
                                if (script.throw_at == "stop") throw std::runtime_error("broken stop");
                            },
                        .start_sidecars = [this] { log.push_back("start sidecars"); },
                        .restart = [this] { ++restarts; },
                        .restart_delay = 10ms}};
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : sink.sent()) out.push_back(e.event);
        return out;
    }
    // A check has found 2.4.0, whose package comes in one chunk of half its size.
    void release_found() {
        script.checks = {std::optional<AppRelease>(release_240())};
        ASSERT_TRUE(updater.check_for_update());
        // Clearing the sink leaves only the install's events for the checks that follow; the
        // single chunk of 5 out of 10 gives a progress of 50.
        sink.clear();
        script.chunks = {5};
        script.total = 10;
    }
};

TEST(AppUpdateCheck, StatusChangesAndEventOrders) {
    Harness h;
    h.script.checks = {std::optional<AppRelease>(release_240())};
    auto found = h.updater.check_for_update();
    ASSERT_TRUE(found);
    EXPECT_EQ(h.events(), (std::vector<std::string>{"update-status", "update-available"}));
    // The first status event carries checking set to true before the result is known.
    EXPECT_EQ(h.sink.sent()[0].payload["checking"], true);
    // The status JSON holds the version pair, update_info with empty notes for the missing notes
    // and the formatted date, and the download fields at their resting values.
    EXPECT_EQ(qv::app::to_json(*found).str(),
              R"({"available":true,"current_version":"2.3.2","latest_version":"2.4.0","update_info":{"version":"2.4.0",)"
              R"("notes":"","pub_date":"2024-05-01 8:30:00.0 +00:00:00","signature":"c2ln","url":"https://r/q"},)"
              R"("checking":false,"downloading":false,"download_progress":0,"error":null})");

    // Nothing newer later: the earlier release stays in the record.
    h.sink.clear();
    // An empty optional means the check found nothing newer.
    h.script.checks = {std::optional<AppRelease>()};
    auto none = h.updater.check_for_update();
    ASSERT_TRUE(none);
    EXPECT_EQ(h.events(), (std::vector<std::string>{"update-status", "update-status"}));
    EXPECT_FALSE(none->available);
    // A check that finds nothing does not forget the earlier release.
    EXPECT_EQ(none->latest_version, "2.4.0");
    ASSERT_TRUE(none->update_info.has_value());

    struct Failure {
        std::optional<std::string> make_error;
        std::string check_error;
        std::string text;
    };
    const Failure failures[] = {{"未配置更新公钥", "", "初始化更新器失败: 未配置更新公钥"},
                                {std::nullopt, "network error: refused", "检查更新失败: network error: refused"}};
    for (const auto& f : failures) {
        h.sink.clear();
        // With make_error set, the check list is never consulted, so its empty error text does not
        // matter; without it, the updater's check error is used. Either way the text gets a prefix
        // naming the failed stage.
        h.make_error = f.make_error;
        h.script.checks = {std::unexpected(f.check_error)};
        auto failed = h.updater.check_for_update();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), f.text);
        EXPECT_EQ(h.events(), (std::vector<std::string>{"update-status", "update-error"}));
        EXPECT_EQ(h.sink.sent()[1].payload["error"], f.text);
        EXPECT_FALSE(h.updater.status().checking);
        EXPECT_EQ(h.updater.status().error, f.text);
    }
}

TEST(AppUpdateInstall, SuccessOrderAndRestart) {
    Harness h;
    h.script.checks = {std::optional<AppRelease>(release_240())};
    ASSERT_TRUE(h.updater.check_for_update());
    h.sink.clear();
    h.script.chunks = {4, 6};
    h.script.total = 10;
    auto done = h.updater.install_update(h.state);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(h.events(), (std::vector<std::string>{"update-status", "update-download-started", "update-download-started",
                                                    "update-download-progress", "update-download-progress",
                                                    "update-download-finished", "update-installed"}));
    // The first status event announces downloading before the package is fetched.
    EXPECT_EQ(h.sink.sent()[0].payload["downloading"], true);
    // Progress payloads are cumulative: 4 of 10 gives 40, then 4 plus 6 gives 100.
    EXPECT_EQ(h.sink.sent()[3].payload, 40);
    EXPECT_EQ(h.sink.sent()[4].payload, 100);
    // Sidecars are stopped only after the download and are not started again on success, since the
    // app restarts.
    EXPECT_EQ(h.log, (std::vector<std::string>{"download", "stop sidecars", "install"}));
    EXPECT_EQ(h.updater.status().download_progress, 100u);
    EXPECT_FALSE(h.updater.status().downloading);
    // The restart runs on its own after restart_delay, so the test polls for up to about a second,
    // 200 times 5 ms.
    for (int i = 0; i < 200 && h.restarts == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.restarts, 1);
    // No sidecar update token is left set after the install.
    EXPECT_FALSE(h.state.sidecar_update_token.lock()->has_value());
}

TEST(AppUpdateInstall, AnOverlappingCheckKeepsItsFieldsAndTheInstallItsOwn) {
    Harness h;
    h.script.checks = {std::optional<AppRelease>(release_240())};
    ASSERT_TRUE(h.updater.check_for_update());
    AppRelease later = release_240();
    later.version = "2.5.0";
    // The hook runs a check in the middle of the download, while the install still marks the
    // status as downloading.
    h.script.during_download = [&] {
        h.script.checks = {std::optional<AppRelease>(later)};
        auto s = h.updater.check_for_update();
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->downloading);  // the install's field survives the check
    };
    ASSERT_TRUE(h.updater.install_update(h.state));
    const auto s = h.updater.status();
    // The check's newer version stays, while the install ends with downloading off and progress at
    // 100 even though no chunks were scripted.
    EXPECT_EQ(s.latest_version, "2.5.0");
    EXPECT_FALSE(s.downloading);
    EXPECT_EQ(s.download_progress, 100u);
}

TEST(AppUpdateInstall, FailuresAreToldAndSidecarsComeBack) {
    {
        // No release known: refused before anything is sent or stored; the answer alone tells it.
        Harness h;
        // With no release stored, the install is refused before any event, and the refusal is not
        // saved as the status error.
        auto r = h.updater.install_update(h.state);
        EXPECT_EQ(r.error().display(), "没有可用的更新");
        EXPECT_TRUE(h.events().empty());
        EXPECT_FALSE(h.updater.status().error.has_value());
    }
    struct Early {
        std::string label;
        std::optional<std::string> make_error;
        std::string text;
    };
    // Early failures after the start is announced: stored, no failure event.
    const Early early[] = {{"withdrawn between the check and the install", std::nullopt, "没有可用的更新"},
                           {"no updater", "未配置更新公钥", "初始化更新器失败: 未配置更新公钥"}};
    for (const auto& e : early) {
        Harness h;
        // The second answer, nothing newer, is what the install's own check receives, so the
        // release counts as withdrawn.
        h.script.checks = {std::optional<AppRelease>(release_240()), std::optional<AppRelease>()};
        ASSERT_TRUE(h.updater.check_for_update());
        h.sink.clear();
        h.make_error = e.make_error;
        // Both failures come after update-status and update-download-started but before any
        // download, so nothing is logged, no failure event is sent, and the text is stored as the
        // status error.
        EXPECT_EQ(h.updater.install_update(h.state).error().display(), e.text) << e.label;
        EXPECT_EQ(h.events(), (std::vector<std::string>{"update-status", "update-download-started"}))
            << e.label;
        EXPECT_FALSE(h.updater.status().downloading) << e.label;
        EXPECT_EQ(h.updater.status().error, e.text) << e.label;
        EXPECT_TRUE(h.log.empty()) << e.label;
        EXPECT_FALSE(h.state.sidecar_update_token.lock()->has_value()) << e.label;
    }
    struct Case {
        std::optional<std::string> download_error;
        std::optional<std::string> install_error;
        std::string text;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"the package signature does not verify", std::nullopt, "签名验证失败: 更新包可能已被篡改", {"download"}},
        {std::nullopt, "cannot replace q: Permission denied", "更新安装失败: cannot replace q: Permission denied",
         {"download", "stop sidecars", "install", "start sidecars"}},
    };
    // A signature failure in the download ends the run before the sidecars are touched, while an
    // install failure starts the stopped sidecars again. Either way the last two events are
    // update-error then update-download-failed, progress returns to 0, the release stays available
    // and no restart happens.
    for (const auto& c : cases) {
        Harness h;
        h.release_found();
        h.script.download_error = c.download_error;
        h.script.install_error = c.install_error;
        EXPECT_EQ(h.updater.install_update(h.state).error().display(), c.text);
        auto events = h.events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
                  (std::vector<std::string>{"update-error", "update-download-failed"}));
        EXPECT_EQ(h.log, c.log);
        const auto s = h.updater.status();
        EXPECT_TRUE(s.available);
        EXPECT_EQ(s.download_progress, 0u);
        EXPECT_EQ(s.error, c.text);
        EXPECT_EQ(h.restarts, 0);
    }
    {
        // A sidecar update in progress refuses the install, and the install holds off sidecar runs.
        Harness h;
        h.script.checks = {std::optional<AppRelease>(release_240())};
        ASSERT_TRUE(h.updater.check_for_update());
        *h.state.sidecar_update_token.lock() = qv::CancelToken();
        h.sink.clear();
        EXPECT_EQ(h.updater.install_update(h.state).error().display(), "已有后端更新进行中，请勿重复触发");
        EXPECT_TRUE(h.log.empty());
        EXPECT_TRUE(h.events().empty());
        EXPECT_FALSE(h.updater.status().downloading);
        EXPECT_FALSE(h.updater.status().error.has_value());
    }
}

// A throw anywhere after the start is announced is an install failure like the others: nothing
// stays "downloading", the interface hears it, and sidecars stopped for the install come back.
TEST(AppUpdateInstall, AThrowEndsTheRunAsAFailure) {
    struct Case {
        std::string step;
        std::vector<std::string> log;
    };
    // make and check fail inside install_update's own fresh updater and check, before any
    // download. A throw from stop still brings the sidecars back, as the log for stop shows.
    const Case cases[] = {
        {"make", {}},
        {"check", {}},
        {"download", {"download"}},
        {"stop", {"download", "stop sidecars", "start sidecars"}},
        {"install", {"download", "stop sidecars", "install", "start sidecars"}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.release_found();
        h.script.throw_at = c.step;
        auto r = h.updater.install_update(h.state);
        const std::string text = "更新安装失败: broken " + c.step;
        ASSERT_FALSE(r) << c.step;
        EXPECT_EQ(r.error().display(), text) << c.step;
        const auto s = h.updater.status();
        EXPECT_FALSE(s.downloading) << c.step;
        EXPECT_EQ(s.download_progress, 0u) << c.step;
        EXPECT_EQ(s.error, text) << c.step;
        EXPECT_TRUE(s.available) << c.step;
        auto events = h.events();
        ASSERT_GE(events.size(), 2u) << c.step;
        EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
                  (std::vector<std::string>{"update-error", "update-download-failed"}))
            << c.step;
        // The final update-download-failed payload carries downloading off and the failure text.
        EXPECT_EQ(h.sink.sent().back().payload["downloading"], false) << c.step;
        EXPECT_EQ(h.sink.sent().back().payload["error"], text) << c.step;
        EXPECT_EQ(h.log, c.log) << c.step;
        EXPECT_FALSE(h.state.sidecar_update_token.lock()->has_value()) << c.step;
        EXPECT_EQ(h.restarts, 0) << c.step;
    }
    // A throwing check never stays "checking".
    Harness h;
    // A throw during a plain check is reported with the check prefix and clears checking.
    h.script.throw_at = "check";
    auto checked = h.updater.check_for_update();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "检查更新失败: broken check");
    EXPECT_FALSE(h.updater.status().checking);
    EXPECT_EQ(h.events(), (std::vector<std::string>{"update-status", "update-error"}));
}

// ---- the real updater against a loopback release ------------------------------------------------

struct LiveRelease {
    ScriptedServer server;
    // A fresh key pair for each release lets a signature made with another key or over other bytes
    // be told apart.
    qv::test::MinisignTestKey key = qv::test::MinisignTestKey::generate();
    qv::test::TempDir dir;
    // The file the updater replaces starts out holding old build, so a failed install can be seen
    // leaving it untouched.
    fs::path installed = dir.path() / "quorvane";

    LiveRelease() { std::ofstream(installed) << "old build"; }
    void publish(const std::string& version, const std::string& package, const std::string& signature,
                 std::optional<std::uint64_t> size = std::nullopt) {
        nlohmann::ordered_json latest{{"version", version},
                                      {"notes", "## 新功能\n- 更快"},
                                      {"pub_date", "2026-12-01T10:00:00Z"},
                                      {"targets",
                                       {{"x86_64-unknown-linux-gnu",
                                         {{"url", server.url("/pkg")},
                                          {"size", size.value_or(package.size())},
                                          {"signature", signature}}}}}};
        // Each publish replaces both routes, so later cases see only the newest record and
        // package.
        server.route("/latest/latest.json", Reply(200).body(latest.dump()));
        server.route("/pkg", Reply(200).body(package));
    }
    // allow_loopback_http lets the updater use the plain http address of the local test server.
    qv::shell::UpdaterConfig config() const {
        return {.endpoint = server.url("/latest/latest.json"), .public_key = key.public_key_base64(),
                .current_version = "2.3.2", .install_path = installed, .allow_loopback_http = true};
    }
};

TEST(AppUpdaterPlugin, ChecksDownloadsVerifiesAndReplacesTheExecutable) {
    LiveRelease r;
    const std::string package = "#!/bin/sh\necho new build\n";
    r.publish("2.4.0", package, r.key.sign_base64(package));
    auto updater = qv::shell::make_updater(r.config());
    ASSERT_TRUE(updater) << updater.error();
    auto found = (*updater)->check();
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
    EXPECT_EQ((*found)->version, "2.4.0");
    EXPECT_EQ((*found)->notes, "## 新功能\n- 更快");
    std::size_t got = 0;
    bool finished = false;
    // The chunk callback counts bytes and the finish callback records the end; together they must
    // cover the whole package.
    auto bytes = (*updater)->download(**found, [&](std::size_t n, auto) { got += n; }, [&] { finished = true; });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(got, package.size());
    EXPECT_TRUE(finished);
    // The package request asks for application/octet-stream.
    EXPECT_EQ(r.server.requests().back().header("Accept"), "application/octet-stream");
    ASSERT_TRUE((*updater)->install(*bytes));
    EXPECT_EQ(read_file(r.installed), package);
    struct stat st {};
    ASSERT_EQ(::stat(r.installed.c_str(), &st), 0);
    // The installed file ends up with mode 0755, and no temporary .new file is left beside it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(fs::path(r.installed) += ".new"));

    struct Case {
        std::string version;
        std::string signature;
        std::string expect;  // part of the failure text; "none": nothing newer
    };
    auto other = qv::test::MinisignTestKey::generate();
    // Each case publishes a new record: the current version means nothing newer, a non-version
    // string fails the check, and a signature from another key, over other bytes or not decodable
    // fails the download.
    const Case cases[] = {
        {"2.3.2", r.key.sign_base64(package), "none"},
        {"latest", r.key.sign_base64(package), "not a version"},
        {"2.4.0", other.sign_base64(package), "signature"},
        {"2.4.0", r.key.sign_base64(package + "x"), "signature"},
        {"2.4.0", "!!", "Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        r.publish(c.version, package, c.signature);
        auto u = qv::shell::make_updater(r.config());
        auto f = (*u)->check();
        if (c.expect == "not a version") {
            ASSERT_FALSE(f);
            EXPECT_NE(f.error().find(c.expect), std::string::npos) << f.error();
            continue;
        }
        ASSERT_TRUE(f) << f.error();
        if (c.expect == "none") {
            EXPECT_FALSE(f->has_value());
            continue;
        }
        // Empty callbacks are accepted for download.
        auto b = (*u)->download(**f, {}, {});
        ASSERT_FALSE(b) << c.signature;
        EXPECT_NE(b.error().find(c.expect), std::string::npos) << b.error();
    }
    // Without a public key no updater is made, whatever the endpoint.
    EXPECT_EQ(qv::shell::make_updater({.endpoint = "https://x"}).error(), "未配置更新公钥");

    // The release record is not signed: a declared 10 GiB does not raise the package ceiling.
    const std::string big(3000, 'b');
    // The record declares 10 GiB for a 3000-byte package while the cap is 2000, so the cap alone
    // decides; the default cap is 512 MiB.
    r.publish("2.4.0", big, r.key.sign_base64(big), 10ull << 30);
    auto capped = r.config();
    capped.package_cap = 2000;
    auto u = qv::shell::make_updater(capped);
    auto f = (*u)->check();
    ASSERT_TRUE(f && *f);
    auto b = (*u)->download(**f, {}, {});
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().find("too large"), std::string::npos) << b.error();
    EXPECT_EQ(qv::shell::UpdaterConfig().package_cap, 512ull << 20);
}

TEST(AppUpdaterPlugin, SidecarsStopOnlyAfterAVerifiedDownload) {
    for (bool tampered : {true, false}) {
        LiveRelease r;
        const std::string package = "new build";
        // When tampered, the signature covers other bytes than the served package.
        r.publish("2.4.0", package, r.key.sign_base64(tampered ? "other build" : package));
        RecordingEventSink sink;
        std::vector<std::string> log;
        qv::app::AppState state;
        // Stop records how many requests the server has had when it runs, which places it against
        // the download.
        AppUpdater app{{.events = sink,
                        .make_updater = [&] { return qv::shell::make_updater(r.config()); },
                        .current_version = "2.3.2",
                        .stop_sidecars = [&] { log.push_back("stop after " + std::to_string(r.server.requests().size())); },
                        .start_sidecars = [&] { log.push_back("start"); },
                        .restart = [&] { log.push_back("restart"); },
                        .restart_delay = 1ms}};
        ASSERT_TRUE(app.check_for_update());
        auto done = app.install_update(state);
        if (tampered) {
            EXPECT_EQ(done.error().display(), "签名验证失败: 更新包可能已被篡改");
            // A rejected package never stops the sidecars and leaves the old file in place.
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(read_file(r.installed), "old build");
        } else {
            ASSERT_TRUE(done) << done.error().display();
            // latest.json twice and the package: all before the stop.
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log[0], "stop after 3");
            EXPECT_EQ(read_file(r.installed), package);
        }
    }
}

}  // namespace
