/*
 * Tests the sidecar update path from end to end: version comparison rules, manifest fetch and
 * parse, staged downloads with progress events and size limits, digest and signature checks,
 * single installs with swap and rollback, whole update runs with refusals, reports and
 * cancellation, and one test with real child processes. The helpers stack up as follows. HomeDir
 * points HOME at a temporary directory so that every override path and version record lands there.
 * Release serves signed manifests and files from a ScriptedServer. Installer joins both with an
 * AppState, a recording sink, FakeControl and a SidecarUpdater. An install runs in this order:
 * fetch the manifest, download to a staging file, read, verify, stop, back up, move into place,
 * record the version, start, poll for the reported version, and roll back on a mismatch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "crypto/sha256.hpp"
#include "fixtures/minisign_signer.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "json/codec.hpp"
#include "server/binary_path.hpp"
#include "server/sidecar_events.hpp"
#include "server/sidecar_update/download.hpp"
#include "server/sidecar_update/install.hpp"
#include "server/sidecar_update/manifest.hpp"
#include "server/sidecar_update/verify.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "text/base64.hpp"

namespace fs = std::filesystem;
using qv::app::AppState;
using qv::app::SidecarKind;
using qv::shell::testing::RecordingEventSink;
using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

using qv::test::read_file;
using qv::test::write_file;

// Turns any result into a string so tests can compare exact error texts; a success becomes the
// literal "<success>", so a comparison that expects an error fails with a readable value instead
// of calling error() on a success.
std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error().display(); }

// ---- version rules ---------------------------------------------------------------------------

TEST(SidecarVersionRules, NewerMatchesAndMinimum) {
    // One row per is_newer case: a null `current` stands for a sidecar that has never reported a
    // version.
    struct Newer {
        const char* candidate;
        std::optional<std::string> current;
        bool newer;
    };
    // Cases the table fixes: a release counts as newer than its own prerelease ("2.3.7" over
    // "2.3.7-rc.1"); a higher build suffix counts as newer ("+2" over "+1"); "nightly" counts as
    // newer than a numbered version; "dev" against "  dev " is not newer, so surrounding blanks
    // are ignored.
    const Newer newer[] = {
        {"2.3.8", std::nullopt, true},  {"2.3.8", "v2.3.7", true},    {"2.3.7", "2.3.7", false},
        {"2.3.7", "2.3.7-rc.1", true},  {"2.3.7+2", "2.3.7+1", true}, {"2.3.6", "2.3.7", false},
        {"nightly", "2.3.7", true},     {"dev", "  dev ", false},
    };
    for (const auto& n : newer) {
        // When a row fails, the message prints "-" for a missing current version.
        EXPECT_EQ(qv::app::is_newer(n.candidate, n.current), n.newer) << n.candidate << " vs " << n.current.value_or("-");
    }
    struct Match {
        const char* a;
        const char* b;
        bool same;
    };
    // A leading "v" is ignored for "v2.3.8" against "2.3.8", but the two-part "v2.3" does not
    // match "2.3"; a build suffix ("2.3.8+b1") makes two versions differ.
    const Match matches[] = {{"v2.3.8", "2.3.8", true}, {"2.3.8+b1", "2.3.8", false}, {"2.3", "2.3", true},
                             {"v2.3", "2.3", false}};
    for (const auto& m : matches) EXPECT_EQ(qv::app::version_matches(m.a, m.b), m.same) << m.a << " " << m.b;
    struct Min {
        std::optional<std::string> min;
        bool ok;
    };
    // With the app at 2.3.2: no minimum, an equal minimum, a lower one ("v2.3.0"), a prerelease of
    // the same version and the two-part "2.3" all pass; "2.3.3" fails, and so does "2.3.2+1",
    // because a build suffix ranks above the plain version.
    const Min mins[] = {{std::nullopt, true}, {"2.3.2", true},  {"v2.3.0", true}, {"2.3.2-beta", true},
                        {"2.3", true},        {"2.3.3", false}, {"2.3.2+1", false}};
    for (const auto& m : mins) {
        EXPECT_EQ(qv::app::app_meets_min_version(m.min, "2.3.2"), m.ok) << m.min.value_or("-");
    }
    // Below the baseline or not a version: never installed.
    EXPECT_TRUE(qv::app::installable_version(SidecarKind::Server, "v2.3.7"));
    // The daemon's lowest installable version lies above 2.3.6: "v2.3.7" passes and "2.3.6" is
    // refused.
    EXPECT_FALSE(qv::app::installable_version(SidecarKind::Server, "2.3.6"));
    // "nightly" counts as newer in is_newer above, yet it is never installable, so a check can see
    // it but an install refuses it.
    EXPECT_FALSE(qv::app::installable_version(SidecarKind::Kb, "nightly"));
}

// ---- a temporary home and a release server -------------------------------------------------

class HomeDir {
  public:
    // Points HOME at the temporary directory, so override_binary_path, the staging directory and
    // the version record all resolve inside it and are removed with it.
    HomeDir() { ::setenv("HOME", dir_.path().c_str(), 1); }  // each test runs in its own process
    // The directory where installed builds live; staging() below nests its ".staging" folder here.
    fs::path bin() const { return dir_.path() / ".Quorvane" / "bin"; }
    const fs::path& path() const { return dir_.path(); }

  private:
    qv::test::TempDir dir_;
};

// A release host: one scripted HTTP server plus a freshly generated signing key, so each Release
// signs with a key that no other test shares.
struct Release {
    ScriptedServer server;
    qv::test::MinisignTestKey key = qv::test::MinisignTestKey::generate();

    // Points the updater at the server root with this key's public half, and allows plain http
    // because the scripted server listens on loopback.
    qv::app::ReleaseSettings settings() const {
        return {.base = server.url(""), .public_key = key.public_key_base64(),
                .allow_loopback_http = true};
    }
    // Builds a manifest as ordered JSON. Keys in `extra` are copied over one by one and can
    // overwrite name or version. A default `targets` entry for this platform's triple (url, size,
    // sha256 and signature over `bytes`) is added only when `extra` supplies none. For example,
    // extra `{"min_app_version":"2.9.0"}` adds that field and keeps the default target, while an
    // extra with "targets" replaces the target entirely.
    std::string manifest(const std::string& name, const std::string& version, const std::string& bytes,
                         const std::string& extra = "") const {
        // ordered_json keeps insertion order, so the dumped text always starts with name and then
        // version.
        nlohmann::ordered_json m{{"name", name}, {"version", version}};
        if (!extra.empty()) {
            const auto more = nlohmann::ordered_json::parse(extra);
            for (auto it = more.begin(); it != more.end(); ++it) m[it.key()] = it.value();
        }
        // A caller-supplied `targets` is left exactly as given, which is how tests serve a build
        // for another platform or one signed by another key.
        if (!m.contains("targets")) {
            m["targets"] = {{std::string(qv::app::kTargetTriple),
                             {{"url", server.url("/files/" + name)},
                              {"size", bytes.size()},
                              {"sha256", qv::crypto::sha256_hex(bytes)},
                              {"signature", key.sign_base64(bytes)}}}};
        }
        // Dumped as text because the scripted reply body is a plain string.
        return m.dump();
    }
    // A published build of `kind`: its manifest and its file.
    void publish(SidecarKind kind, const std::string& version, const std::string& bytes, const std::string& extra = "") {
        // The executable name ties both routes to the sidecar kind; tests call publish again under
        // the same paths and expect the newer reply to be served.
        const std::string name(qv::app::executable_name(kind));
        // The manifest lives under /backend/latest/<name>.manifest.json, the path that the 404 and
        // "extra keys" cases below assert.
        server.route("/backend/latest/" + name + ".manifest.json", Reply(200).body(manifest(name, version, bytes, extra)));
        // The file lives under /files/<name>, which is also the url the default target entry
        // points at.
        server.route("/files/" + name, Reply(200).body(bytes));
    }
    // Counts requests for files (not manifests), so a test can tell whether a refused install ever
    // started its download.
    int file_requests() const {
        int n = 0;
        // A boolean added to an int counts 1 for each matching request.
        for (const auto& r : server.requests()) n += r.target.starts_with("/files/");
        return n;
    }
};

// ---- manifests ---------------------------------------------------------------------------------

TEST(SidecarManifest, FetchReadsValidatesAndNamesFailures) {
    Release release;
    const auto triple = std::string(qv::app::kTargetTriple);
    // A minimal target entry, reused below to show that the platform triple is matched with case
    // sensitivity.
    const std::string entry = R"({"url":"https://x/y","sha256":"ab","signature":"cw=="})";
    struct Case {
        std::string label;
        Reply reply;
        std::string error_prefix;  // empty: success
    };
    std::vector<Case> cases;
    // Unknown keys at both levels are accepted, and a null min_app_version reads as absent, so the
    // success branch sees no minimum.
    cases.push_back({"extra keys",
                     Reply(200).body(R"({"name":"quorvane_kb","version":"2.4.0","x":1,"min_app_version":null,"targets":{")" +
                                     triple + R"(":{"url":"u","sha256":"s","signature":"g","more":[1]}}})"),
                     ""});
    cases.push_back({"no targets", Reply(200).body(R"({"name":"quorvane_kb","version":"2.4.0"})"), "解析后端清单失败: "});
    cases.push_back({"no version", Reply(200).body(R"({"name":"quorvane_kb","targets":{}})"), "解析后端清单失败: "});
    // A key that appears twice makes the manifest a parse failure, not last-one-wins.
    cases.push_back({"name twice",
                     Reply(200).body(R"({"name":"quorvane_kb","name":"quorvane_kb","version":"1","targets":{}})"),
                     "解析后端清单失败: "});
    cases.push_back({"wrong type", Reply(200).body(R"({"name":"quorvane_kb","version":2,"targets":{}})"),
                     "解析后端清单失败: "});
    cases.push_back({"not json", Reply(200).body("<html>"), "解析后端清单失败: "});
    cases.push_back({"404", Reply(404).body("gone"), "拉取后端清单失败: HTTP 404 Not Found"});
    cases.push_back({"other name", Reply(200).body(R"({"name":"quorvane_server","version":"1","targets":{}})"),
                     "后端清单名称不匹配：期望 quorvane_kb，实际 quorvane_server"});
    // The body is valid JSON after leading blanks, but its length passes kManifestCap by 10 bytes,
    // so the size limit alone causes the parse failure.
    cases.push_back({"over the cap", Reply(200).body(std::string(qv::app::kManifestCap + 10, ' ') + "{}"),
                     "解析后端清单失败: "});
    // Each case gets its own server with one queued reply, so no case sees another's reply.
    for (auto& c : cases) {
        ScriptedServer one;
        one.add(c.reply);
        // No public key is set: fetch_manifest only fetches and parses, and signatures are checked
        // later against the downloaded file.
        qv::app::ReleaseSettings s{.base = one.url(""), .allow_loopback_http = true};
        auto m = qv::app::fetch_manifest(SidecarKind::Kb, s);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(m.has_value()) << c.label << ": " << m.error().display();
            EXPECT_FALSE(m->min_app_version.has_value());
            EXPECT_TRUE(m->current_target().has_value());
        } else {
            ASSERT_FALSE(m.has_value()) << c.label;
            EXPECT_TRUE(m.error().display().starts_with(c.error_prefix)) << c.label << ": " << m.error().display();
        }
        // Only these two cases check the request path; both show that exactly one request went out
        // for the knowledge-base manifest.
        if (c.label == "404" || c.label == "extra keys") {
            ASSERT_EQ(one.requests().size(), 1u);
            EXPECT_EQ(one.requests()[0].target, "/backend/latest/quorvane_kb.manifest.json");
        }
    }
    // A triple that differs in case is not this platform's.
    auto m = qv::app::parse_manifest(R"({"name":"quorvane_kb","version":"1","targets":{"X86_64-unknown-linux-gnu":)" +
                                     entry + "}}");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(error_of(m->current_target()), "后端清单缺少当前平台（x86_64-unknown-linux-gnu）的构建");

    // Plain http is refused unless the build allows loopback.
    auto settings = release.settings();
    settings.allow_loopback_http = false;
    auto refused = qv::app::fetch_manifest(SidecarKind::Kb, settings);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().display().starts_with("拉取后端清单失败: ")) << refused.error().display();
    EXPECT_EQ(release.server.connections(), 0);
}

// ---- downloads ---------------------------------------------------------------------------------

struct Download {
    // Download fixture: a private HOME, a recording sink and a staging path, with the same limits
    // the installs pass to download_to.
    HomeDir home;
    RecordingEventSink sink;
    // The parent "stage" directory does not exist beforehand, so download_to (or the tests'
    // write_file) must create it.
    fs::path dest = home.path() / "stage" / "x.tmp";
    // A 300 ms idle limit lets the stall case fail quickly rather than hanging the test.
    qv::app::DownloadLimits limits{.idle = 300ms, .allow_loopback_http = true};

    // As the installs hold it: the staging file goes with a failed download.
    qv::app::AppResult<void> run(const std::string& url, std::optional<std::uint64_t> size = std::nullopt,
                          const qv::CancelToken& cancel = qv::CancelToken()) {
        // StagedFile removes `dest` when it goes out of scope unless keep() was called; on success
        // keep() leaves the file in place so the test can read it.
        qv::app::StagedFile staged(dest);
        // The event name is passed in by the caller, and events() below collects only that name.
        auto got = qv::app::download_to(&sink, "quorvane_kb", url, dest, size, cancel, "sidecar-update-progress", limits);
        if (got) staged.keep();
        return got;
    }
    // The payload text of each progress event, in the order it was sent.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : sink.named("sidecar-update-progress")) out.push_back(e.text.str());
        return out;
    }
};

TEST(SidecarDownload, ProgressFollowsWholePercentsOfTheKnownTotal) {
    const std::string a(400, 'a'), b(400, 'b'), c(200, 'c');
    {
        Download d;
        ScriptedServer s;
        // A declared length of 1000 with 400, 400 and 200 bytes, each followed by a pause, so each
        // chunk arrives as its own read. Each read sends one event whose percent is downloaded *
        // 100 / total: 400 gives 40, 800 gives 80 and 1000 gives 100.
        s.add(Reply(200).header("Content-Length", "1000").framing(Reply::Framing::until_close).chunk(a).pause(20ms).chunk(b).pause(20ms).chunk(c));
        ASSERT_TRUE(d.run(s.url("/f"))) << error_of(d.run(s.url("/f")));
        EXPECT_EQ(read_file(d.dest), a + b + c);
        EXPECT_EQ(d.events(), (std::vector<std::string>{
                                  R"({"name":"quorvane_kb","downloaded":400,"total":1000,"percent":40})",
                                  R"({"name":"quorvane_kb","downloaded":800,"total":1000,"percent":80})",
                                  R"({"name":"quorvane_kb","downloaded":1000,"total":1000,"percent":100})"}));
    }
    struct Case {
        std::string label;
        std::optional<std::uint64_t> expected;
        std::size_t events;
        std::optional<std::uint64_t> event_total;
    };
    // Chunked replies carry no length: the caller's size is the total, or there is none.
    const Case cases[] = {{"no size", std::nullopt, 0, std::nullopt}, {"caller's size", 1000, 3, 1000}};
    // A chunked reply has no Content-Length. Without a caller size no total is known and no events
    // are sent; with a caller size of 1000 the three chunks give three events with total 1000.
    for (const auto& row : cases) {
        Download d;
        ScriptedServer s;
        s.add(Reply(200).framing(Reply::Framing::chunked).chunk(a).chunk(b).chunk(c));
        auto got = d.run(s.url("/f"), row.expected);
        ASSERT_TRUE(got) << row.label << ": " << error_of(got);
        EXPECT_EQ(read_file(d.dest).size(), 1000u);
        auto sent = d.sink.named("sidecar-update-progress");
        ASSERT_EQ(sent.size(), row.events) << row.label;
        if (!sent.empty()) {
            // Only the last event's total is checked; it must equal the caller's size.
            EXPECT_EQ(sent.back().payload["total"], *row.event_total);
        }
    }
    // A declared length of 0: nothing to report.
    Download zero;
    ScriptedServer s0;
    // An empty body declares a length of 0, and no event is sent for a zero total.
    s0.add(Reply(200).body(""));
    ASSERT_TRUE(zero.run(s0.url("/f")));
    EXPECT_TRUE(zero.events().empty());
    // A zero total gives 0 rather than dividing by zero, and more bytes than the total are clamped
    // to 100.
    EXPECT_EQ(qv::app::download_percent(5, 0), 0u);
    EXPECT_EQ(qv::app::download_percent(3000, 1000), 100u);
}

TEST(SidecarDownload, FailuresRemoveTheStagingFile) {
    struct Case {
        std::string label;
        Reply reply;
        std::optional<std::uint64_t> size;
        std::string error;  // prefix
    };
    std::vector<Case> cases;
    cases.push_back({"404", Reply(404).body("no"), std::nullopt, "下载失败: HTTP 404 Not Found"});
    // The reply sends 3 of 100 declared bytes and then goes silent, so the 300 ms idle limit ends
    // the download.
    cases.push_back({"stall", Reply(200).header("Content-Length", "100").framing(Reply::Framing::until_close).chunk("abc").stall(),
                     std::nullopt, "下载超时：连接长时间无响应"});
    // The connection closes after 3 of 100 declared bytes, which is reported as an interrupted
    // download, not a timeout.
    cases.push_back(
        {"broken",
         Reply(200).header("Content-Length", "100").framing(Reply::Framing::until_close).chunk("abc").close(),
         std::nullopt, "下载中断: 连接中途断开"});
    cases.push_back({"closed before the head", Reply::close_before_head(), std::nullopt,
                     "下载失败: 服务器未作回复就断开了连接（127.0.0.1）"});
    // 1200 chunked bytes against a caller size of 1000: the download stops once the count passes
    // the size, even though the reply declared no length.
    cases.push_back({"longer than declared", Reply(200).framing(Reply::Framing::chunked).chunk(std::string(600, 'x')).chunk(std::string(600, 'y')),
                     1000, "下载失败: 文件大小超过上限（1000 字节）"});
    // A Content-Length of 2000 against a caller size of 1000 is refused with the same size-limit
    // message.
    cases.push_back({"length over the cap", Reply(200).body(std::string(2000, 'z')), 1000,
                     "下载失败: 文件大小超过上限（1000 字节）"});
    for (auto& c : cases) {
        Download d;
        // A file left by an earlier attempt must also be gone after the failure, so the cleanup
        // removes the path no matter who created it.
        write_file(d.dest, "left from before");
        ScriptedServer s;
        s.add(c.reply);
        auto got = d.run(s.url("/f"), c.size);
        ASSERT_FALSE(got) << c.label;
        EXPECT_TRUE(got.error().display().starts_with(c.error)) << c.label << ": " << got.error().display();
        EXPECT_FALSE(fs::exists(d.dest)) << c.label;
        s.release();
    }
    // A declared size is not signed: 10 GiB does not raise the ceiling.
    const std::uint64_t ten_gib = 10ull << 30;
    const Reply over_ceiling[] = {
        Reply(200)
            .framing(Reply::Framing::chunked)
            .chunk(std::string(1500, 'x'))
            .chunk(std::string(1500, 'y')),
        Reply(200)
            .header("Content-Length", std::to_string(ten_gib))
            .framing(Reply::Framing::until_close)
            .chunk("abc"),
    };
    for (const auto& reply : over_ceiling) {
        Download d;
        // Lowering the ceiling keeps the chunked case to 3000 bytes; the second case needs only a
        // declared length above it.
        d.limits.ceiling = 2000;
        ScriptedServer s;
        s.add(reply);
        EXPECT_EQ(error_of(d.run(s.url("/f"), ten_gib)), "下载失败: 文件大小超过上限（2000 字节）");
        EXPECT_FALSE(fs::exists(d.dest));
    }
    // The default ceiling is 512 MiB.
    EXPECT_EQ(qv::app::DownloadLimits().ceiling, 512ull << 20);

    // 204: an empty file; an earlier attempt's bytes are truncated away.
    Download d;
    write_file(d.dest, "old bytes");
    ScriptedServer s;
    // A 204 reply counts as success with an empty file, and the earlier bytes are truncated rather
    // than kept.
    s.add(Reply(204));
    ASSERT_TRUE(d.run(s.url("/f"))) << error_of(d.run(s.url("/f")));
    EXPECT_EQ(read_file(d.dest), "");

    // Cancelled before it starts: nothing is asked, nothing is left.
    Download cancelled;
    ScriptedServer never;
    qv::CancelToken token;
    // A token cancelled before the call: download_to returns the cancel error without connecting,
    // and the staging file is not left behind.
    token.cancel();
    auto got = cancelled.run(never.url("/f"), std::nullopt, token);
    EXPECT_EQ(error_of(got), "已取消更新");
    EXPECT_EQ(never.connections(), 0);
    EXPECT_FALSE(fs::exists(cancelled.dest));

    // Cancelled while the reply's head is awaited.
    Download waiting;
    ScriptedServer slow;
    // The server accepts the connection but never sends a head.
    slow.add(Reply::stall_before_head());
    qv::CancelToken later;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        later.cancel();
    });
    // Raising idle to 60 s means only the cancel 100 ms later can end the wait, which shows that
    // cancellation does not wait for the idle timeout.
    waiting.limits.idle = 60s;
    EXPECT_EQ(error_of(waiting.run(slow.url("/f"), std::nullopt, later)), "已取消更新");
    canceller.join();
    slow.release();

    // https only outside loopback-permitting builds.
    Download strict;
    // With loopback http disallowed, the plain http url is refused before any connection.
    strict.limits.allow_loopback_http = false;
    ScriptedServer plain;
    EXPECT_TRUE(error_of(strict.run(plain.url("/f"))).starts_with("下载失败: "));
    EXPECT_EQ(plain.connections(), 0);
}

// ---- verification ------------------------------------------------------------------------------

TEST(SidecarVerify, DigestAndSignatureTables) {
    const std::string data = "sidecar build";
    const std::string digest = qv::crypto::sha256_hex(data);
    std::string upper = digest;
    // An uppercase copy of the hex digest, to show that the comparison ignores case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Digest {
        std::string expected;
        bool ok;
    };
    // Accepted: lowercase, uppercase, and a trailing newline. Refused: a "sha256:" prefix, a
    // digest one character short, and a digest with a blank inside. Every refusal gives the same
    // message.
    const Digest digests[] = {{digest, true},
                              {upper, true},
                              {digest + "\n", true},
                              {"sha256:" + digest, false},
                              {digest.substr(1), false},
                              {digest.substr(0, 10) + " " + digest.substr(10), false}};
    for (const auto& d : digests) {
        auto r = qv::app::verify_sha256(data, d.expected);
        EXPECT_EQ(r.has_value(), d.ok) << d.expected;
        if (!r) {
            EXPECT_EQ(r.error().display(), "文件校验失败：sha256 不匹配，下载可能已损坏");
        }
    }
    // The empty input checked against the well-known SHA-256 of zero bytes.
    EXPECT_TRUE(qv::app::verify_sha256("", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    const auto key = qv::test::MinisignTestKey::generate();
    const auto other = qv::test::MinisignTestKey::generate();
    const std::string pub = key.public_key_base64();
    const std::string sig = key.sign_base64(data);
    std::string broken_lines = sig;
    // A line break inside the base64 text makes decoding fail, although blanks around the whole
    // signature are accepted (the "surrounding blanks" row).
    broken_lines.insert(40, "\n");
    // One extra byte makes the encoded length end in padding; the loop below strips it, so the
    // text is base64 without padding, which the decoder refuses.
    std::string unpadded = qv::text::base64_encode(key.sign(data) + "x");  // ends in padding
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    std::string edited = key.sign(data);
    // 18 is the length of "\ntrusted comment: ", so this replaces the first character of the
    // trusted comment. The file signature itself is untouched, and the row expects verification to
    // fail anyway.
    edited.replace(edited.find("\ntrusted comment: ") + 18, 1, "T");
    struct Sig {
        std::string label;
        std::string data;
        std::string signature;
        std::string key;
        std::string error;  // empty: verifies; else a prefix
    };
    // Each row gives the data, signature and key; an empty `error` means it must verify, otherwise
    // the message must start with that prefix. Failures are grouped by stage: base64, UTF-8,
    // signature parse, key parse, missing key, then the cryptographic check.
    const Sig sigs[] = {
        {"good", data, sig, pub, ""},
        {"surrounding blanks", data, "  \n" + sig + "\r\n", pub, ""},
        {"legacy", data, key.sign_base64(data, true), pub, ""},
        {"broken lines", data, broken_lines, pub, "base64 解码失败: "},
        {"no padding", data, unpadded, pub, "base64 解码失败: "},
        {"not utf-8", data, qv::text::base64_encode("\xff\xfe"), pub, "内容不是合法 UTF-8"},
        {"not a signature", data, qv::text::base64_encode("hello"), pub, "签名解析失败: "},
        {"not a key", data, sig, qv::text::base64_encode("untrusted comment: x\nzzzz\n"), "公钥解析失败: "},
        {"no key configured", data, sig, "", "公钥解析失败: 未配置公钥"},
        {"other key", data, other.sign_base64(data), pub, "签名校验失败：更新包可能已被篡改"},
        {"edited trusted comment", data, qv::text::base64_encode(edited), pub, "签名校验失败：更新包可能已被篡改"},
        {"changed byte", "sidecar bui1d", sig, pub, "签名校验失败：更新包可能已被篡改"},
    };
    for (const auto& s : sigs) {
        // The same data, signature and key order as the installs' verify hook uses through
        // verify_download.
        auto r = qv::app::verify_signature(s.data, s.signature, s.key);
        if (s.error.empty()) {
            EXPECT_TRUE(r.has_value()) << s.label << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r.has_value()) << s.label;
            EXPECT_TRUE(r.error().display().starts_with(s.error)) << s.label << ": " << r.error().display();
        }
    }
}

// ---- one install with a fake control -----------------------------------------------------------

// Records stops and starts; a start "runs" the build that versions.json now names by reporting
// the version `reports` maps the version record to.
class FakeControl : public qv::app::SidecarControl {
  public:
    explicit FakeControl(AppState& state) : state_(state) {}
    // `running` is cleared before maybe_throw, so a stop that throws still counts as a stop.
    void stop(SidecarKind kind) override {
        log(std::string("stop ") + name(kind));
        running = false;
        maybe_throw("stop");
    }
    std::expected<void, std::string> start(SidecarKind kind) override {
        // The call is logged before any throw or failure, so calls() records attempts that failed
        // too.
        log(std::string("start ") + name(kind));
        maybe_throw("start");
        // Each failing start uses up one of `fail_starts`; with 2, both the new build's start and
        // the rollback's start fail.
        if (fail_starts > 0) {
            --fail_starts;
            return std::unexpected(std::string("启动 quorvane_kb 失败: No such file or directory"));
        }
        // Reads the version record each time, so after a swap or a rollback the reported version
        // follows whatever the record says now.
        auto versions = qv::app::read_override_versions();
        auto it = versions.find(std::string(qv::app::executable_name(kind)));
        std::string v = it == versions.end() ? "shipped" : it->second;
        if (auto r = reports.find(v); r != reports.end()) v = r->second;
        if (kind == SidecarKind::Kb) {
            // The confirm poll reads this field; a `reports` entry mapping "2.4.0" to "2.3.9"
            // makes the confirmation fail.
            state_.kb_data.lock()->version = v;
        } else {
            state_.server_data.lock()->version = v;
        }
        running = true;
        return {};
    }
    // Returns a copy taken under the same lock that log() writes under, so the caller gets a
    // consistent snapshot.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::map<std::string, std::string> reports;  // recorded version -> reported version
    int fail_starts = 0;
    // Starts true: the sidecar is treated as running before the install stops it.
    std::atomic<bool> running{true};
    // "stop" or "start" throws, as a failed thread start does, `throws` times.
    std::string throw_at;
    int throws = 0;

  private:
    // Throws only when `step` equals `throw_at` and some of the budget is left; each throw uses
    // one, so a budget of 2 makes the first two matching calls throw.
    void maybe_throw(std::string_view step) {
        if (throw_at != step || throws == 0) return;
        --throws;
        // The text "thread" ends up in the sidecar's error event, which the run test checks.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    static const char* name(SidecarKind k) { return k == SidecarKind::Kb ? "kb" : "server"; }
    void log(std::string s) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(s));
    }
    AppState& state_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Members are built in order: home sets HOME before anything computes a path, and the updater
// comes last because it refers to the sink, control and release. Confirmation polls every 5 ms up
// to 20 times, about 100 ms, before rolling back.
struct Installer {
    HomeDir home;
    Release release;
    AppState state;
    RecordingEventSink sink;
    FakeControl control{state};
    qv::app::SidecarUpdater updater{{.events = sink,
                                     .control = control,
                                     .release = release.settings(),
                                     .limits = {.idle = 2s, .allow_loopback_http = true},
                                     .confirm_interval = 5ms,
                                     .confirm_polls = 20}};
    // The installed build's path under the temporary HOME; it is dereferenced because
    // override_binary_path returns an optional.
    fs::path target(SidecarKind kind = SidecarKind::Kb) const { return *qv::app::override_binary_path(kind); }
    // The staging file is <bin>/.staging/<name>.tmp; the ".tmp" extension is what the rename hooks
    // below use to tell the staged move from the backup moves.
    fs::path staging(SidecarKind kind = SidecarKind::Kb) const {
        return home.bin() / ".staging" / (std::string(qv::app::executable_name(kind)) + ".tmp");
    }
};

TEST(SidecarInstall, FirstInstallThenAnUpdateAreConfirmed) {
    Installer in;
    // The running build reports 2.3.0, yet the first install's `from` is empty: `from` comes from
    // the version record, not from the running version.
    in.state.kb_data.lock()->version = "2.3.0";
    in.release.publish(SidecarKind::Kb, "2.4.0", "kb build 2.4.0");
    auto first = in.updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->name, "quorvane_kb");
    EXPECT_FALSE(first->from.has_value());
    EXPECT_EQ(first->to, "2.4.0");
    EXPECT_EQ(read_file(in.target()), "kb build 2.4.0");
    // The installed file gets the owner execute bit.
    EXPECT_NE(fs::status(in.target()).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(qv::app::read_override_versions().at("quorvane_kb"), "2.4.0");
    // After confirmation neither the backup nor the staging file remains.
    EXPECT_FALSE(fs::exists(fs::path(in.target()) += ".bak"));
    EXPECT_FALSE(fs::exists(in.staging()));
    // Exactly one stop and one start: nothing else is stopped or started around the swap.
    EXPECT_EQ(in.control.calls(), (std::vector<std::string>{"stop kb", "start kb"}));
    EXPECT_FALSE(in.sink.named("sidecar-update-progress").empty());

    // Publishing again under the same routes replaces the build; the "v" prefix is accepted, and
    // `from` is now the recorded 2.4.0.
    in.release.publish(SidecarKind::Kb, "v2.4.1", "kb build 2.4.1");
    auto second = in.updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken());
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->from, "2.4.0");
    EXPECT_EQ(read_file(in.target()), "kb build 2.4.1");
}

TEST(SidecarInstall, AWrongVersionIsRolledBack) {
    Installer in;
    // An earlier install is in place.
    write_file(in.target(), "kb build 2.3.5");
    // Records 2.3.5, so FakeControl's start reports 2.3.5 whenever this build is in place.
    ASSERT_TRUE(qv::app::set_override_version("quorvane_kb", "2.3.5"));
    in.state.kb_data.lock()->version = "2.3.5";
    // The new build reports 2.3.9 instead of 2.4.0, so all 20 polls miss and the updater rolls
    // back.
    in.control.reports["2.4.0"] = "2.3.9";
    in.release.publish(SidecarKind::Kb, "2.4.0", "kb build 2.4.0");
    auto got = in.updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken());
    EXPECT_EQ(error_of(got), "新组件启动后未在预期时间内就绪，已回滚到旧版本");
    EXPECT_EQ(read_file(in.target()), "kb build 2.3.5");
    EXPECT_EQ(qv::app::read_override_versions().at("quorvane_kb"), "2.3.5");
    EXPECT_FALSE(fs::exists(fs::path(in.target()) += ".bak"));
    // Stop and start for the new build, then stop and start again to bring back the old one.
    EXPECT_EQ(in.control.calls(), (std::vector<std::string>{"stop kb", "start kb", "stop kb", "start kb"}));
    // After the rollback the record says 2.3.5 again and `reports` has no entry for it, so the
    // restarted build reports 2.3.5.
    EXPECT_EQ(in.state.kb_data.lock()->version, "2.3.5");

    // A first install that fails to confirm leaves no override and no version record.
    Installer first;
    // No earlier install exists: the rollback removes the new file and the record entry instead of
    // restoring a backup.
    first.control.reports["2.4.0"] = "2.3.9";
    first.release.publish(SidecarKind::Kb, "2.4.0", "kb build 2.4.0");
    EXPECT_TRUE(error_of(first.updater.install_one(first.state, SidecarKind::Kb, qv::CancelToken())).ends_with("已回滚到旧版本"));
    EXPECT_FALSE(fs::exists(first.target()));
    EXPECT_FALSE(qv::app::read_override_versions().contains("quorvane_kb"));
}

TEST(SidecarInstall, RefusedBuildsStopNothing) {
    struct Case {
        std::string label;
        std::string version;
        std::string extra;
        bool tamper;  // the file served differs from the one the manifest describes
        std::string error;
        bool downloads;
    };
    // The first three refusals come from the manifest, before any download; the bad digest is
    // found only after downloading, so it makes one file request. No case stops anything or leaves
    // a staging file.
    const Case cases[] = {
        {"app too old", "2.4.0", R"({"min_app_version":"2.9.0"})", false,
         "该后端更新要求更高版本的应用（最低 2.9.0），请改用整包升级", false},
        {"below the baseline", "2.2.9", "", false, "后端清单版本不可安装: 2.2.9", false},
        {"not a version", "nightly", "", false, "后端清单版本不可安装: nightly", false},
        {"bad digest", "2.4.0", "", true, "文件校验失败：sha256 不匹配，下载可能已损坏", true},
    };
    for (const auto& c : cases) {
        Installer in;
        write_file(in.target(), "installed");
        in.release.publish(SidecarKind::Kb, c.version, "kb build", c.extra);
        // The manifest still describes "kb build", but the server sends a copy with one byte
        // changed.
        if (c.tamper) in.release.server.route("/files/quorvane_kb", Reply(200).body("kb bui1d"));
        auto got = in.updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken());
        EXPECT_EQ(error_of(got), c.error) << c.label;
        EXPECT_TRUE(in.control.calls().empty()) << c.label;
        EXPECT_EQ(in.release.file_requests(), c.downloads ? 1 : 0) << c.label;
        EXPECT_FALSE(fs::exists(in.staging())) << c.label;
        EXPECT_EQ(read_file(in.target()), "installed") << c.label;
    }
    // A build signed by another key.
    Installer in;
    in.release.publish(SidecarKind::Kb, "2.4.0", "kb build");
    auto other = qv::test::MinisignTestKey::generate();
    // The digest matches the file; only the signature comes from another key, so only the
    // signature check fails. Because `extra` supplies targets, no default target with the valid
    // signature is added.
    in.release.server.route("/backend/latest/quorvane_kb.manifest.json",
                            Reply(200).body(in.release.manifest("quorvane_kb", "2.4.0", "kb build",
                                                                nlohmann::json{{"targets", {{std::string(qv::app::kTargetTriple), {
                                                                    {"url", in.release.server.url("/files/quorvane_kb")},
                                                                    {"sha256", qv::crypto::sha256_hex("kb build")},
                                                                    {"signature", other.sign_base64("kb build")}}}}}}.dump())));
    EXPECT_EQ(error_of(in.updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken())),
              "签名校验失败：更新包可能已被篡改");
    EXPECT_TRUE(in.control.calls().empty());
}

TEST(SidecarInstall, FailedSwapStepsBringTheOldBuildBack) {
    // Step 16: the backup cannot be made, so the old build is started again where it is.
    {
        Installer in;
        write_file(in.target(), "old");
        // A non-empty directory sits at the backup path, so moving the old build there fails.
        // Nothing has been moved yet, so starting again is enough.
        write_file(fs::path(in.target()) += ".bak/occupied", "x");  // a folder that cannot be replaced
        in.release.publish(SidecarKind::Kb, "2.4.0", "new");
        auto got = in.updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken());
        EXPECT_TRUE(error_of(got).starts_with("备份旧组件失败: ")) << error_of(got);
        EXPECT_EQ(in.control.calls(), (std::vector<std::string>{"stop kb", "start kb"}));
        EXPECT_EQ(read_file(in.target()), "old");
    }
    // Step 17: the new file cannot be moved into place; the backup goes back.
    {
        Installer in;
        write_file(in.target(), "old");
        in.release.publish(SidecarKind::Kb, "2.4.0", "new");
        // This updater's rename hook fails only for moves from a ".tmp" path, that is the staged
        // file into place; the backup and its restore use the real rename.
        qv::app::SidecarUpdater updater{{.events = in.sink,
                                         .control = in.control,
                                         .release = in.release.settings(),
                                         .limits = {.allow_loopback_http = true},
                                         .rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
                                             if (from.extension() == ".tmp") {
                                                 ec = std::make_error_code(std::errc::io_error);
                                                 return;
                                             }
                                             fs::rename(from, to, ec);
                                         }}};
        auto got = updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken());
        EXPECT_TRUE(error_of(got).starts_with("替换组件失败: ")) << error_of(got);
        EXPECT_EQ(read_file(in.target()), "old");
        // After the failed move the backup is moved back, the staging file is removed and no
        // version is recorded.
        EXPECT_FALSE(fs::exists(fs::path(in.target()) += ".bak"));
        EXPECT_FALSE(fs::exists(in.staging()));
        EXPECT_EQ(in.control.calls(), (std::vector<std::string>{"stop kb", "start kb"}));
        EXPECT_FALSE(qv::app::read_override_versions().contains("quorvane_kb"));
    }
    // The new build does not start, and neither does the old one afterwards: the sidecar is marked
    // failed and the interface told.
    {
        Installer in;
        *in.state.kb_status.lock() = qv::app::SidecarStatus::running();
        // Both the new build's start and the rollback's start fail. Since there was no earlier
        // build, the target is gone, the status is Failed, and one "kb:error" event carries the
        // start error.
        in.control.fail_starts = 2;
        in.release.publish(SidecarKind::Kb, "2.4.0", "new");
        auto got = in.updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken());
        EXPECT_TRUE(error_of(got).starts_with("重启组件失败: 启动 quorvane_kb 失败")) << error_of(got);
        EXPECT_EQ(in.state.kb_status.lock()->state, qv::app::SidecarStatus::State::Failed);
        auto errors = in.sink.named("kb:error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].payload["message"], "启动 quorvane_kb 失败: No such file or directory");
        EXPECT_FALSE(fs::exists(in.target()));
    }
}

// Every way out after the download, a throw included: the staged file (up to the download
// ceiling's size) is gone and the installed build is untouched.
TEST(SidecarInstall, NoStagedFileOutlivesAFailedInstall) {
    // Each case makes one step after the download fail or throw. Failures keep their own message
    // prefixes, and every throw is reported under the same general prefix; in all cases the old
    // build stays and the staged file is removed.
    struct Case {
        std::string step;
        std::string error;  // prefix
    };
    const Case cases[] = {
        {"read fails", "读取下载文件失败: "},  {"read throws", "更新组件失败: "},
        {"check throws", "更新组件失败: "},     {"stop throws", "更新组件失败: "},
        {"backup fails", "备份旧组件失败: "},   {"move fails", "替换组件失败: "},
        {"move throws", "更新组件失败: "},
    };
    for (const auto& c : cases) {
        Installer in;
        write_file(in.target(), "old");
        in.release.publish(SidecarKind::Kb, "2.4.0", "new");
        // A stop that throws once happens after verification, so the file has already been
        // downloaded and checked.
        if (c.step == "stop throws") {
            in.control.throw_at = "stop";
            in.control.throws = 1;
        }
        if (c.step == "backup fails") write_file(fs::path(in.target()) += ".bak/occupied", "x");
        // Copied out so the verify hook can check against the same key the release signs with.
        const std::string key = in.release.key.public_key_base64();
        qv::app::SidecarUpdater updater{
            {.events = in.sink,
             .control = in.control,
             .release = in.release.settings(),
             .limits = {.allow_loopback_http = true},
             .rename =
                 [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
                     if (from.extension() == ".tmp" && c.step == "move fails") {
                         ec = std::make_error_code(std::errc::io_error);
                         return;
                     }
                     if (from.extension() == ".tmp" && c.step == "move throws") {
                         throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
                     }
                     fs::rename(from, to, ec);
                 },
             .read = [&](const fs::path& path) -> std::expected<std::string, std::string> {
                 if (c.step == "read fails") return std::unexpected(std::string("Input/output error"));
                 if (c.step == "read throws") throw std::bad_alloc();
                 return qv::app::read_downloaded(path);
             },
             .verify = [&](std::string_view bytes, const qv::app::TargetEntry& entry) -> qv::app::AppResult<void> {
                 if (c.step == "check throws") throw std::bad_alloc();
                 return qv::app::verify_download(bytes, entry.sha256, entry.signature, key);
             }}};
        auto got = updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken());
        EXPECT_TRUE(error_of(got).starts_with(c.error)) << c.step << ": " << error_of(got);
        // Every step tested here comes after the download, so each case made exactly one file
        // request.
        EXPECT_EQ(in.release.file_requests(), 1) << c.step;
        EXPECT_FALSE(fs::exists(in.staging())) << c.step;
        EXPECT_EQ(read_file(in.target()), "old") << c.step;
    }
}

TEST(SidecarInstall, NothingOlderThanTheRunningBuildIsInstalled) {
    {
        // The install's own fetch finds 2.3.8 while 2.3.9 runs.
        Installer in;
        write_file(in.target(), "kb build 2.3.9");
        in.state.kb_data.lock()->version = "2.3.9";
        in.release.publish(SidecarKind::Kb, "2.3.8", "kb build 2.3.8");
        // The install's own manifest fetch finds an older version and refuses it before any
        // download or stop.
        EXPECT_EQ(error_of(in.updater.install_one(in.state, SidecarKind::Kb, qv::CancelToken())),
                  "后端清单版本不比当前版本新: 2.3.8（当前 2.3.9）");
        EXPECT_TRUE(in.control.calls().empty());
        EXPECT_EQ(in.release.file_requests(), 0);
        EXPECT_EQ(read_file(in.target()), "kb build 2.3.9");
    }
    {
        // The host answers 2.4.0 to the check and 2.3.8 to any later fetch: the run installs what it
        // checked.
        Installer in;
        in.state.server_data.lock()->version = "2.3.7";
        in.state.kb_data.lock()->version = "2.3.9";
        in.release.publish(SidecarKind::Server, "2.3.7", "s");
        // The knowledge-base manifest has no fixed route, so its requests take these queued
        // replies in order: 2.4.0 first, then 2.3.8. Each points at its own file path, so the file
        // fetched shows which manifest the install used.
        const std::pair<std::string, std::string> answers[] = {{"2.4.0", "/files/kb-new"},
                                                               {"2.3.8", "/files/kb-old"}};
        for (const auto& [version, path] : answers) {
            auto m =
                nlohmann::json::parse(in.release.manifest("quorvane_kb", version, "kb build " + version));
            m["targets"][std::string(qv::app::kTargetTriple)]["url"] = in.release.server.url(path);
            in.release.server.add(Reply(200).body(m.dump()));
            in.release.server.route(path, Reply(200).body("kb build " + version));
        }
        // The daemon's manifest matches its running 2.3.7, so only the knowledge base is
        // installed, and its file comes from the 2.4.0 manifest seen during the check.
        auto report = in.updater.install_sidecar_update(in.state);
        ASSERT_TRUE(report);
        EXPECT_EQ(qv::app::to_json(*report).str(),
                  R"({"installed":[{"name":"quorvane_kb","from":null,"to":"2.4.0"}],"failed":[]})");
        EXPECT_EQ(read_file(in.target()), "kb build 2.4.0");
        EXPECT_EQ(qv::app::read_override_versions().at("quorvane_kb"), "2.4.0");
    }
}

// ---- a throw inside the run --------------------------------------------------------------------

TEST(SidecarUpdateRun, AThrowAtAnyStepFreesTheRunAndLeavesTheOldBuild) {
    struct Case {
        std::string step;  // read, stop, swap or start
        int throws;
        bool comes_back;  // the old build runs again afterwards
    };
    // Two throwing starts: the new build's, then the old build's in the rollback.
    const Case cases[] = {
        {"read", 1, true}, {"stop", 1, true}, {"swap", 1, true}, {"start", 1, true}, {"start", 2, false}};
    // For "read" and "swap" the hooks throw, and FakeControl never matches those steps; for "stop"
    // and "start" FakeControl throws. With start x2, the rollback's start throws as well.
    for (const auto& c : cases) {
        const std::string label = c.step + " x" + std::to_string(c.throws);
        Installer in;
        write_file(in.target(), "kb build 2.3.5");
        ASSERT_TRUE(qv::app::set_override_version("quorvane_kb", "2.3.5"));
        in.state.kb_data.lock()->version = "2.3.5";
        in.state.server_data.lock()->version = "2.3.7";
        *in.state.kb_status.lock() = qv::app::SidecarStatus::running();
        in.release.publish(SidecarKind::Server, "2.3.7", "s");
        in.release.publish(SidecarKind::Kb, "2.4.0", "kb build 2.4.0");
        in.control.throw_at = c.step;
        in.control.throws = c.throws;
        // A one-shot flag: std::exchange clears it on the first throw, so the second run below, on
        // the same updater, reads and renames normally.
        bool throw_here = c.step == "read" || c.step == "swap";
        qv::app::SidecarUpdater updater{
            {.events = in.sink,
             .control = in.control,
             .release = in.release.settings(),
             .limits = {.allow_loopback_http = true},
             .confirm_interval = 5ms,
             .confirm_polls = 20,
             .rename =
                 [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
                     // Only the staged file's move throws; the backup moves and the restore run
                     // normally.
                     if (c.step == "swap" && from.extension() == ".tmp" && std::exchange(throw_here, false)) {
                         throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
                     }
                     fs::rename(from, to, ec);
                 },
             .read = [&](const fs::path& path) -> std::expected<std::string, std::string> {
                 if (c.step == "read" && std::exchange(throw_here, false)) throw std::bad_alloc();
                 return qv::app::read_downloaded(path);
             }}};
        auto report = updater.install_sidecar_update(in.state);
        ASSERT_TRUE(report) << label;
        // The failure is reported in the run's `failed` list, not as an error of the whole run;
        // the daemon matches 2.3.7 and is not in the list.
        ASSERT_EQ(report->failed.size(), 1u) << label;
        EXPECT_EQ(report->failed[0].name, "quorvane_kb") << label;
        EXPECT_TRUE(report->failed[0].error.starts_with("更新组件失败: "))
            << label << ": " << report->failed[0].error;
        auto sent = in.sink.named("sidecar-update-installed");
        ASSERT_EQ(sent.size(), 1u) << label;
        // The "sidecar-update-installed" event carries the same error text as the returned report.
        EXPECT_EQ(sent[0].payload["failed"][0]["error"], report->failed[0].error) << label;
        // The run's cancel token is cleared even after a throw, so a later run is not refused as
        // still in progress.
        EXPECT_FALSE(in.state.sidecar_update_token.lock()->has_value()) << label;
        EXPECT_EQ(read_file(in.target()), "kb build 2.3.5") << label;
        EXPECT_FALSE(fs::exists(fs::path(in.target()) += ".bak")) << label;
        EXPECT_EQ(qv::app::read_override_versions().at("quorvane_kb"), "2.3.5") << label;
        // FakeControl's stop clears `running`; it is set again only if the old build's restart
        // succeeds, which fails only when both starts throw.
        EXPECT_EQ(in.control.running, c.comes_back) << label;
        if (c.comes_back) {
            EXPECT_EQ(in.state.kb_data.lock()->version, "2.3.5") << label;
            EXPECT_EQ(in.state.kb_status.lock()->state, qv::app::SidecarStatus::State::Running) << label;
            EXPECT_TRUE(in.sink.named("kb:error").empty()) << label;
        } else {
            EXPECT_EQ(in.state.kb_status.lock()->state, qv::app::SidecarStatus::State::Failed) << label;
            auto errors = in.sink.named("kb:error");
            ASSERT_EQ(errors.size(), 1u) << label;
            // The throw's message ("thread") reaches the error event for the sidecar that could
            // not be restarted.
            EXPECT_NE(errors[0].payload["message"].get<std::string>().find("thread"), std::string::npos)
                << label;
        }
        // Nothing is left held: the next run installs.
        auto again = updater.install_sidecar_update(in.state);
        ASSERT_TRUE(again) << label;
        EXPECT_EQ(again->installed.size(), 1u) << label;
        EXPECT_EQ(read_file(in.target()), "kb build 2.4.0") << label;
    }
}

// A sink that cancels the run when a download reaches a given percent.
class CancellingSink : public qv::shell::EventSink {
  public:
    // Cancels `token` when a progress event reaches exactly percent `at`, and passes every event
    // on to `inner` unchanged.
    CancellingSink(qv::CancelToken token, int at) : token_(std::move(token)), at_(at) {}
    RecordingEventSink inner;

  protected:
    void send_all(std::string_view event, const qv::json::Text& payload) override {
        // The payload is parsed and compared by value, so only an event whose percent equals `at_`
        // cancels.
        if (event == "sidecar-update-progress" && payload.parse()["percent"] == at_) token_.cancel();
        inner.emit_all(event, payload);
    }
    // Events sent to one target also go to `inner`, so no event is lost.
    void send_to(std::string_view l, std::string_view e, const qv::json::Text& p) override { inner.emit_to(l, e, p); }

  private:
    qv::CancelToken token_;
    int at_;
};

TEST(SidecarInstall, CancelDuringOrRightAfterTheDownload) {
    struct Case {
        int cancel_at;
        std::string error;
    };
    // At 100 the body is complete, so only the test after the download sees it.
    const Case cases[] = {{50, "已取消更新"}, {100, "更新已取消"}};
    // Cancelling at 50 happens while the second half is still being held back, so download_to
    // returns its own cancel error. At 100 the body is complete, and the check that follows the
    // download returns a different message.
    for (const auto& c : cases) {
        HomeDir home;
        Release release;
        AppState state;
        FakeControl control(state);
        qv::CancelToken token;
        CancellingSink sink(token, c.cancel_at);
        const std::string half(500, 'h');
        release.publish(SidecarKind::Kb, "2.4.0", half + half);
        // 500 bytes, a 300 ms pause, then 500 more under a declared 1000, so the 50 percent event
        // is sent while the rest is still pending.
        release.server.route("/files/quorvane_kb", Reply(200).header("Content-Length", "1000")
                                                       .framing(Reply::Framing::until_close)
                                                       .chunk(half).pause(300ms).chunk(half));
        qv::app::SidecarUpdater updater{
            {.events = sink, .control = control, .release = release.settings(), .limits = {.allow_loopback_http = true}}};
        auto got = updater.install_one(state, SidecarKind::Kb, token);
        EXPECT_EQ(error_of(got), c.error);
        // Either way the sidecar is never stopped and the staging file is gone.
        EXPECT_TRUE(control.calls().empty());
        EXPECT_FALSE(fs::exists(home.bin() / ".staging" / "quorvane_kb.tmp"));
    }
}

// ---- the run -----------------------------------------------------------------------------------

TEST(SidecarUpdateRun, RefusalsReportsAndCancel) {
    {
        Installer in;
        // Three things block a run, checked one at a time: a running publish task, a
        // knowledge-base index rebuild, and an existing update token. None of them sends the
        // installed event or contacts the server.
        in.state.publish_tasks.lock()->emplace("t1", qv::CancelToken());
        EXPECT_EQ(error_of(in.updater.install_sidecar_update(in.state)), "有发布任务进行中，请完成后再更新后端组件");
        in.state.publish_tasks.lock()->clear();
        in.state.kb_rebuilding->store(true);
        EXPECT_EQ(error_of(in.updater.install_sidecar_update(in.state)), "知识库索引重建进行中，请完成后再更新后端组件");
        in.state.kb_rebuilding->store(false);
        *in.state.sidecar_update_token.lock() = qv::CancelToken();
        EXPECT_EQ(error_of(in.updater.install_sidecar_update(in.state)), "已有后端更新进行中，请勿重复触发");
        EXPECT_TRUE(in.sink.named("sidecar-update-installed").empty());
        EXPECT_TRUE(in.release.server.requests().empty());
        in.state.sidecar_update_token.lock()->reset();
        // Nothing running: the cancel changes nothing.
        qv::app::SidecarUpdater::cancel_sidecar_update(in.state);
        EXPECT_FALSE(in.state.sidecar_update_token.lock()->has_value());
    }
    {
        // Both up to date: empty lists, still announced.
        Installer in;
        in.state.server_data.lock()->version = "2.3.7";
        // A current "v2.3.0" against a published "2.3.0" is not newer, so nothing installs and the
        // event still goes out with empty lists.
        in.state.kb_data.lock()->version = "v2.3.0";
        in.release.publish(SidecarKind::Server, "2.3.7", "s");
        in.release.publish(SidecarKind::Kb, "2.3.0", "k");
        auto report = in.updater.install_sidecar_update(in.state);
        ASSERT_TRUE(report);
        EXPECT_TRUE(report->installed.empty() && report->failed.empty());
        auto sent = in.sink.named("sidecar-update-installed");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload, nlohmann::json::parse(R"({"installed":[],"failed":[]})"));
        EXPECT_FALSE(in.state.sidecar_update_token.lock()->has_value());
    }
    {
        // The daemon's manifest is missing; the knowledge base installs; the result's key order.
        Installer in;
        in.state.server_data.lock()->version = "2.3.7";
        in.release.publish(SidecarKind::Kb, "2.4.0", "k");
        // The daemon's manifest returns 404, but the run's report lists no failure for it; only
        // check_all below shows the fetch error in its row.
        auto report = in.updater.install_sidecar_update(in.state);
        ASSERT_TRUE(report);
        EXPECT_EQ(qv::app::to_json(*report).str(),
                  R"({"installed":[{"name":"quorvane_kb","from":null,"to":"2.4.0"}],"failed":[]})");
        auto rows = in.updater.check_all(in.state);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].name, "quorvane_server");
        EXPECT_EQ(rows[0].error, "拉取后端清单失败: HTTP 404 Not Found");
        // The knowledge-base row shows 2.4.0 as current because FakeControl's start wrote the
        // recorded version into state; the JSON keeps this exact key order.
        EXPECT_EQ(qv::app::to_json(rows[1]).str(),
                  R"({"name":"quorvane_kb","current_version":"2.4.0","latest_version":"2.4.0","update_available":false,)"
                  R"("min_app_satisfied":true,"notes":null,"error":null})");
    }
    {
        // A cancel during the daemon's download: the daemon fails, the knowledge base is not tried.
        Installer in;
        // The daemon's file reply declares one byte and withholds it until feed->end(), so its
        // download stays blocked until the run is cancelled.
        auto feed = std::make_shared<qv::test::StreamFeed>();
        in.release.publish(SidecarKind::Server, "2.4.0", "s");
        in.release.publish(SidecarKind::Kb, "2.4.0", "k");
        in.release.server.route("/files/quorvane_server", Reply(200).header("Content-Length", "1").framing(Reply::Framing::until_close).hold(feed));
        std::thread canceller([&] {
            // Waits up to 400 × 5 ms for the file request, then a little longer so the run is
            // inside the download before the second run is tried.
            for (int i = 0; i < 400 && in.release.file_requests() == 0; ++i) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(50ms);
            // A second run is refused while this one holds the slot.
            EXPECT_EQ(error_of(in.updater.install_sidecar_update(in.state)), "已有后端更新进行中，请勿重复触发");
            qv::app::SidecarUpdater::cancel_sidecar_update(in.state);
        });
        auto report = in.updater.install_sidecar_update(in.state);
        canceller.join();
        // Ends the held reply only after the run has returned, so only the cancel could have ended
        // that download.
        feed->end();
        ASSERT_TRUE(report);
        EXPECT_EQ(qv::app::to_json(*report).str(),
                  R"({"installed":[],"failed":[{"name":"quorvane_server","error":"已取消更新"}]})");
        EXPECT_EQ(in.sink.named("sidecar-update-installed").size(), 1u);
        // A new run starts normally afterwards.
        in.release.server.route("/files/quorvane_server", Reply(200).body("s"));
        auto again = in.updater.install_sidecar_update(in.state);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->installed.size(), 2u);
    }
}

TEST(SidecarUpdateCheck, RowsCarryEveryOutcome) {
    Installer in;
    in.state.server_data.lock()->version = "2.3.7";
    struct Case {
        std::string label;
        std::string extra;
        std::string version;
        bool available;
        bool min_ok;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"newer", R"({"notes":"修复"})", "2.3.8", true, true, std::nullopt},
        {"same after v", "", "v2.3.7", false, true, std::nullopt},
        {"app too old", R"({"min_app_version":"2.4.0"})", "2.3.8", false, false, std::nullopt},
        {"no build here", R"({"targets":{"aarch64-unknown-linux-gnu":{"url":"u","sha256":"s","signature":"g"}}})",
         "2.3.8", false, true, "当前平台暂无可用构建"},
        {"unparsable", "", "nightly", false, true, "后端清单版本不可安装: nightly"},
        {"below baseline", "", "2.3.6", false, true, "后端清单版本不可安装: 2.3.6"},
    };
    for (const auto& c : cases) {
        // The same routes are published again for each case; check_one reports the manifest's
        // version even when the row also has an error.
        in.release.publish(SidecarKind::Server, c.version, "s", c.extra);
        auto row = in.updater.check_one(in.state, SidecarKind::Server);
        EXPECT_EQ(row.latest_version, c.version) << c.label;
        EXPECT_EQ(row.update_available, c.available) << c.label;
        EXPECT_EQ(row.min_app_satisfied, c.min_ok) << c.label;
        // A minimum app version that is not met turns update_available off without setting an
        // error, while a missing target for this platform, or a version that cannot be installed,
        // sets the error.
        EXPECT_EQ(row.error, c.error) << c.label;
    }
    // Never reported: any installable build is an update.
    in.release.publish(SidecarKind::Kb, "2.3.0", "k");
    // A sidecar that never reported a version has no current_version, and any installable build
    // counts as an update.
    auto kb = in.updater.check_one(in.state, SidecarKind::Kb);
    EXPECT_FALSE(kb.current_version.has_value());
    EXPECT_TRUE(kb.update_available);
    // Unreachable host: both rows, in order.
    qv::app::ReleaseSettings gone{.base = "http://127.0.0.1:1", .allow_loopback_http = true};
    qv::app::SidecarUpdater offline{{.events = in.sink, .control = in.control, .release = gone}};
    auto rows = offline.check_all(in.state);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_TRUE(r.error.value_or("").starts_with("拉取后端清单失败: ")) << r.error.value_or("-");
        EXPECT_TRUE(r.min_app_satisfied);
        EXPECT_FALSE(r.latest_version.has_value());
    }
    // The knowledge base never started in this test, so its version is null.
    EXPECT_EQ(qv::app::to_json(qv::app::SidecarUpdater::versions(in.state)).str(), R"({"server":"2.3.7","kb":null})");
}

}  // namespace

namespace {

// Counts kill_by_name calls and makes pause return at once, so process tests do not wait on real
// delays.
class QuietKiller : public qv::app::ProcessKiller {
  public:
    void kill_by_name(std::string_view, std::string_view) override { ++calls; }
    void pause(std::chrono::milliseconds) override {}
    std::atomic<int> calls{0};
};

// A shell script that prints one JSON line with auth, port and version, then uses exec to become a
// 30-second sleep, so the child stays alive under the same pid. The test waits for kb_data's
// version to equal the printed version.
std::string kb_script(const std::string& version) {
    return "#!/bin/sh\necho '{\"auth\":\"t0k\",\"port\":45999,\"version\":\"" + version + "\"}'\nexec sleep 30\n";
}

// Real processes: a shipped knowledge-base stand-in, an update that confirms, one that rolls back.
TEST(SidecarInstallProcesses, RealSidecarIsSwappedConfirmedAndRolledBack) {
    HomeDir home;
    Release release;
    // The readers of the replaced children are detached and may still report their child's end
    // after the test has returned, so what they reach lives as long as the process.
    struct ReaderWorld {
        AppState state;
        RecordingEventSink sink;
        QuietKiller killer;
        std::mutex log_mutex;
        std::vector<std::string> log_lines;
    };
    // Allocated and never deleted, so the detached readers described above still find it after the
    // test returns; the references below bind into it.
    auto& world = *new ReaderWorld;
    AppState& state = world.state;
    RecordingEventSink& sink = world.sink;
    QuietKiller& killer = world.killer;
    const fs::path shipped_dir = home.path() / "app";
    write_file(shipped_dir / "quorvane_kb", kb_script("2.3.0"));
    fs::permissions(shipped_dir / "quorvane_kb", static_cast<fs::perms>(0755));
    // The real process control: both search roots point at the directory holding the shipped
    // script, knowledge-base events go to the sink, and log lines are appended under their own
    // mutex because reader threads call the callback.
    qv::app::ProcessSidecarControl control({.state = state,
                                            .roots = [&] {
                                                qv::app::SearchRoots roots{shipped_dir,
                                                                           shipped_dir, std::nullopt};
                                                return roots;
                                            },
                                            .daemon_events = nullptr,
                                            .kb_events = std::make_shared<qv::app::SinkKbEvents>(sink, state),
                                            .killer = &killer,
                                            .log = [&world](const std::string& l) {
                                                std::lock_guard lock(world.log_mutex);
                                                world.log_lines.push_back(l);
                                            }});
    // Polls every 50 ms up to 60 times, about 3 seconds, giving a real process time to start and
    // report.
    qv::app::SidecarUpdater updater{{.events = sink,
                                     .control = control,
                                     .release = release.settings(),
                                     .limits = {.allow_loopback_http = true},
                                     .confirm_interval = 50ms,
                                     .confirm_polls = 60}};
    // Starts the shipped script first and waits up to 200 × 20 ms for it to report 2.3.0.
    auto started = control.start(SidecarKind::Kb);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 200 && state.kb_data.lock()->version != "2.3.0"; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(state.kb_data.lock()->version, "2.3.0");
    // The first child's pid, kept to show that the install started a different process.
    const auto first_pid = (*state.kb_child.lock())->pid();

    // The published script reports 2.4.0 itself, so the confirmation succeeds against a real
    // child.
    release.publish(SidecarKind::Kb, "2.4.0", kb_script("2.4.0"));
    auto confirmed = updater.install_one(state, SidecarKind::Kb, qv::CancelToken());
    ASSERT_TRUE(confirmed) << confirmed.error().display();
    EXPECT_EQ(state.kb_data.lock()->version, "2.4.0");
    auto child = *state.kb_child.lock();
    ASSERT_TRUE(child);
    EXPECT_NE(child->pid(), first_pid);
    EXPECT_EQ(state.kb_status.lock()->state, qv::app::SidecarStatus::State::Running);
    EXPECT_EQ(read_file(*qv::app::override_binary_path(SidecarKind::Kb)), kb_script("2.4.0"));

    // A build that reports another version than it was published as.
    release.publish(SidecarKind::Kb, "2.5.0", kb_script("2.4.9"));
    auto rolled = updater.install_one(state, SidecarKind::Kb, qv::CancelToken());
    EXPECT_EQ(error_of(rolled), "新组件启动后未在预期时间内就绪，已回滚到旧版本");
    // The restored child reports asynchronously, so the test waits for 2.4.0 before checking.
    for (int i = 0; i < 200 && state.kb_data.lock()->version != "2.4.0"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(state.kb_data.lock()->version, "2.4.0");
    EXPECT_EQ(read_file(*qv::app::override_binary_path(SidecarKind::Kb)), kb_script("2.4.0"));
    EXPECT_EQ(qv::app::read_override_versions().at("quorvane_kb"), "2.4.0");
    // The swaps went through the killer at least once.
    EXPECT_GT(killer.calls, 0);
    control.stop(SidecarKind::Kb);
    // stop clears the stored child handle.
    EXPECT_FALSE(*state.kb_child.lock());
}

}  // namespace
