/*
 * Tests the converter commands: status, a one-time copy of a shipped binary into ~/.Quorvane/bin,
 * and an install that downloads a signed record and then the file from a scripted server.
 * PandocRelease wires a temporary HOME, that server, a freshly generated signing key and a
 * recording event sink into a registry. Each test can then publish a record and a file and call a
 * command by name. The install tests check that the signature and sha256 are verified before the
 * staged file is renamed over the target. A failed install must leave the old target, no staging
 * file and a cleared install token, and only one install may run at a time.
 */
#include "commands/pandoc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/app_state.hpp"
#include "crypto/sha256.hpp"
#include "fixtures/minisign_signer.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "server/pandoc.hpp"
#include "shell/testing/recording_event_sink.hpp"

namespace fs = std::filesystem;
namespace pandoc = qv::app::pandoc;
using qv::test::Reply;

namespace {

using namespace std::chrono_literals;

using qv::test::read_file;
using qv::test::write_file;

TEST(Pandoc, StatusAndShippedCopies) {
    qv::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);  // each test runs in its own process
    // With an empty HOME, status reports the converter as not installed and gives a null path.
    EXPECT_EQ(pandoc::to_json(pandoc::status()).str(), R"({"installed":false,"path":null,"supported":true})");
    const fs::path target = home.path() / ".Quorvane" / "bin" / "pandoc";
    const fs::path exe_dir = home.path() / "app", res_dir = home.path() / "app" / "resources";
    write_file(exe_dir / "pandoc", "beside the executable");
    write_file(res_dir / "pandoc", "in the resources");
    // Both shipped copies exist. The one beside the executable is chosen and copied with mode
    // 0755, and no .partial file is left behind.
    pandoc::migrate_bundled(exe_dir, res_dir);
    EXPECT_EQ(read_file(target), "beside the executable");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(fs::path(target) += ".partial"));
    // An installed converter is never replaced.
    write_file(exe_dir / "pandoc", "newer shipped");
    pandoc::migrate_bundled(exe_dir, res_dir);
    EXPECT_EQ(read_file(target), "beside the executable");
    EXPECT_EQ(pandoc::to_json(pandoc::status()).str(),
              R"({"installed":true,"path":")" + target.string() + R"(","supported":true})");
    // A folder of that name counts as installed.
    fs::remove(target);
    fs::create_directories(target);
    EXPECT_TRUE(pandoc::is_installed());
}

// Built fresh for each use. Its release settings point at this server's URL, carry the key's
// public half and allow loopback HTTP, so publish() controls everything install_pandoc downloads.
struct PandocRelease {
    qv::test::TempDir home;
    qv::test::ScriptedServer server;
    qv::test::MinisignTestKey key = qv::test::MinisignTestKey::generate();
    qv::shell::testing::RecordingEventSink sink;
    qv::app::AppState state;
    qv::app::PandocCommandDeps deps{.events = sink,
                                    .release = [this] {
                                        return qv::app::ReleaseSettings{.base = server.url(""),
                                                                        .public_key = key.public_key_base64(),
                                                                        .allow_loopback_http = true};
                                    },
                                    .limits = {}};
    qv::app::CommandRegistry registry = qv::app::CommandRegistry::with_placeholders();
    fs::path target() const { return home.path() / ".Quorvane" / "bin" / "pandoc"; }
    fs::path staging() const { return home.path() / ".Quorvane" / "bin" / ".staging" / "pandoc.tmp"; }

    PandocRelease() {
        ::setenv("HOME", home.path().c_str(), 1);
        qv::app::install_pandoc_commands(registry, deps);
    }
    // Serves a record holding the sha256 of bytes and a signature over signed_bytes, followed by
    // the file reply. Making signed_bytes or the served file differ from bytes makes the signature
    // check or the hash check fail. When size is given, it goes into the record unsigned.
    void publish(const std::string& bytes, const std::string& signed_bytes, Reply file,
                 std::optional<std::uint64_t> size = std::nullopt) {
        nlohmann::json record{{"sha256", qv::crypto::sha256_hex(bytes)}, {"signature", key.sign_base64(signed_bytes)}};
        if (size) record["size"] = *size;
        server.route("/pandoc/pandoc-x86_64-unknown-linux-gnu.json", Reply(200).body(record.dump()));
        server.route("/pandoc/pandoc-x86_64-unknown-linux-gnu", std::move(file));
    }
    // Runs the named command with empty Args against the shared state and parses its reply into
    // JSON or an error.
    qv::app::AppResult<nlohmann::json> call(const char* name) {
        return qv::test::parsed((*registry.find(name))(qv::app::Args(), state));
    }
};

TEST(Pandoc, InstallVerifiesBeforeTheRename) {
    PandocRelease r;
    write_file(r.target(), "previous converter");
    const std::string bytes(1000, 'p');
    struct Case {
        std::string label;
        std::string signed_bytes;
        std::string served;
        std::string error;
    };
    // In the first row the signature covers "x" while the file is bytes, so the signature check
    // fails. In the second row the signature and hash both describe bytes, but one extra byte is
    // served, so only the sha256 fails.
    const Case failures[] = {
        {"other bytes signed", "x", bytes, "签名校验失败：更新包可能已被篡改"},
        {"tampered file", bytes, bytes + "!", "文件校验失败：sha256 不匹配，下载可能已损坏"},
    };
    for (const auto& c : failures) {
        r.publish(bytes, c.signed_bytes, Reply(200).body(c.served));
        auto got = r.call("install_pandoc");
        ASSERT_FALSE(got) << c.label;
        EXPECT_EQ(got.error().display(), c.error) << c.label;
        // After each failure the previous converter stays, nothing is staged, and the install
        // token is released so the next call can start.
        EXPECT_EQ(read_file(r.target()), "previous converter") << c.label;
        EXPECT_FALSE(fs::exists(r.staging())) << c.label;
        EXPECT_FALSE(r.state.pandoc_install_token.lock()->has_value());
    }
    // A missing record fails at the download step and reports the HTTP status.
    r.server.route("/pandoc/pandoc-x86_64-unknown-linux-gnu.json", Reply(404).body(""));
    EXPECT_EQ(r.call("install_pandoc").error().display(), "下载失败: HTTP 404 Not Found");

    // Five-byte pieces of a 1000-byte body: at most one event per whole percent (the transport may
    // join pieces, so some percents can be skipped), rising to 100.
    Reply file(200);
    // With a declared length of 1000, each 5-byte piece is 0.5%, so two pieces make one whole
    // percent. That bounds the events at 100, and the test asks for at least 10.
    file.header("Content-Length", "1000").framing(Reply::Framing::until_close);
    for (int i = 0; i < 200; ++i) file.chunk(std::string(5, 'p')).pause(1ms);
    r.publish(bytes, bytes, file);
    r.sink.clear();
    auto done = r.call("install_pandoc");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(read_file(r.target()), bytes);
    auto progress = r.sink.named("pandoc-install-progress");
    ASSERT_GE(progress.size(), 10u);
    ASSERT_LE(progress.size(), 100u);
    // Percent rises strictly, so no percent is reported twice.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i].payload["percent"], progress[i - 1].payload["percent"]);
    }
    EXPECT_EQ(progress.back().payload["percent"], 100);
    EXPECT_EQ(progress.back().payload["downloaded"], 1000);
    EXPECT_EQ(progress[0].payload["name"], "pandoc");
    auto finished = r.sink.named("pandoc-install-done");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].payload["installed"], true);

    // A verified download that cannot be moved into place (a folder holds the name) is not left staged.
    PandocRelease blocked;
    // Writing occupied inside target turns target into a non-empty directory, which the rename
    // cannot replace.
    write_file(blocked.target() / "occupied", "x");
    blocked.publish(bytes, bytes, Reply(200).body(bytes));
    auto moved = blocked.call("install_pandoc");
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().display().starts_with("写入 pandoc 失败: ")) << moved.error().display();
    EXPECT_FALSE(fs::exists(blocked.staging()));
}

TEST(Pandoc, OneInstallAtATimeAndCancel) {
    PandocRelease r;
    auto feed = std::make_shared<qv::test::StreamFeed>();
    // The feed holds the body open after the headers, so the first install stays in its download
    // until it is cancelled.
    r.publish("abc", "abc", Reply(200).header("Content-Length", "3").framing(Reply::Framing::until_close).hold(feed));
    qv::app::AppResult<nlohmann::json> first = nlohmann::json();
    std::thread running([&] { first = r.call("install_pandoc"); });
    // Waits up to about 2 s (400 × 5 ms) for both the record request and the file request, so the
    // first install is mid-download before the second call is made.
    for (int i = 0; i < 400 && r.server.requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.call("install_pandoc").error().display(), "已有 pandoc 安装进行中，请勿重复触发");
    EXPECT_TRUE(r.call("cancel_pandoc_install"));
    running.join();
    // The body is ended only after join, so the first call had to return through cancel alone.
    feed->end();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "已取消更新");
    EXPECT_FALSE(fs::exists(r.staging()));
    EXPECT_FALSE(r.state.pandoc_install_token.lock()->has_value());
    // Nothing running: cancel is a no-op, and a new install works.
    EXPECT_TRUE(r.call("cancel_pandoc_install"));
    r.publish("abc", "abc", Reply(200).body("abc"));
    EXPECT_TRUE(r.call("install_pandoc"));
}

TEST(Pandoc, AThrowFreesTheInstallAndTheRecordCannotRaiseTheCeiling) {
    PandocRelease r;
    write_file(r.target(), "previous converter");
    // The working settings are kept so they can be restored after the throwing ones.
    const auto settings = r.deps.release;
    r.deps.release = []() -> qv::app::ReleaseSettings { throw std::bad_alloc(); };
    // The exception escapes the command, yet the install token is still released.
    EXPECT_THROW((void)r.call("install_pandoc"), std::bad_alloc);
    EXPECT_FALSE(r.state.pandoc_install_token.lock()->has_value());
    r.deps.release = settings;

    // The record is not signed: a declared 10 GiB leaves the fixed ceiling in force.
    r.deps.limits.ceiling = 2000;
    const std::string bytes(3000, 'p');
    // Chunked framing sends no Content-Length, so only the ceiling can stop the body.
    r.publish(bytes, bytes, Reply(200).framing(Reply::Framing::chunked).chunk(bytes), 10ull << 30);
    auto got = r.call("install_pandoc");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "下载失败: 文件大小超过上限（2000 字节）");
    EXPECT_EQ(read_file(r.target()), "previous converter");
    EXPECT_FALSE(fs::exists(r.staging()));
    EXPECT_FALSE(r.state.pandoc_install_token.lock()->has_value());
}

}  // namespace
