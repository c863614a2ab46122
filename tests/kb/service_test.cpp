/*
 * Starts the knowledge-base service as a child process under a temporary HOME and checks it from
 * outside: the single JSON ready line on standard output, the private modes of its data folder and
 * files, reuse or renewal of the runtime port and token, one-line start failures with exit status
 * 255, the HTTP gates, body caps, read and write time limits, and graceful shutdown. Running wraps
 * one started service and its parsed ready line. Most tests create one, talk to it over loopback
 * with httplib or raw sockets, and end with stop(), which must return 0. The raw-socket helpers
 * send partial or oversized requests that httplib would not, and read the kernel's connection
 * state from /proc/net/tcp.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "config/runtime.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using qv::test::ChildProcess;
using qv::test::TempDir;
namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so later JSON
// parses or find calls fail visibly instead of crashing here.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps only the permission bits, for example 0600, and masks off the file-type bits. Returns 0
// when stat fails, which no expected mode equals, so a missing file fails the mode check.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// One running service with its parsed ready line.
struct Running {
    // Takes ownership of the started process and its ready line. The line is parsed with
    // ordered_json so that iterating the object keeps the printed key order, which the first test
    // compares.
    explicit Running(const fs::path& home) {
        qv::test::StartedKb started = qv::test::start_kb_service(home);
        proc = std::move(started.proc);
        raw = std::move(started.ready_line);
        ready = nlohmann::ordered_json::parse(raw);
    }
    std::uint16_t port() const { return ready["port"].get<std::uint16_t>(); }
    std::string token() const { return ready["auth"].get<std::string>(); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port());
        c.set_read_timeout(10, 0);
        return c;
    }
    // Sends SIGTERM and waits up to 40 s. Returns the exit status, or -999 when wait yields none,
    // so a shutdown that hangs fails EXPECT_EQ(stop(), 0) rather than stalling the suite.
    int stop() {
        proc->signal(SIGTERM);
        auto st = proc->wait(40s);
        return st ? *st : -999;
    }
    // proc owns the child process. raw keeps the unparsed line for checks on spacing and escaping
    // that parsing would hide.
    std::unique_ptr<ChildProcess> proc;
    std::string raw;
    nlohmann::ordered_json ready;
};

TEST(KbService, ReadyLineHasTheKeysInOrderAndTheFilesArePrivate) {
    TempDir home;
    Running kb(home.path());
    std::vector<std::string> keys;
    for (auto it = kb.ready.begin(); it != kb.ready.end(); ++it) keys.push_back(it.key());
    // Exactly these eight keys, in this order. A missing, extra or reordered key fails the
    // comparison.
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "auth", "port", "login", "home", "chrome", "edge", "version"}));
    EXPECT_EQ(kb.ready["pid"].get<long>(), kb.proc->pid());
    // 88 characters ending in "==" fit standard base64 of 64 bytes: 64 bytes make 21 full groups
    // of 3 plus 1 byte left over, so 22 groups of 4 characters, with two padding signs in the last
    // group.
    EXPECT_EQ(kb.token().size(), 88u);
    EXPECT_TRUE(kb.token().ends_with("=="));
    // The chosen port must lie in 18080..18180. The reuse test relies on this range and picks its
    // own port outside it.
    EXPECT_GE(kb.port(), 18080);
    EXPECT_LE(kb.port(), 18180);
    EXPECT_EQ(kb.ready["login"], false);
    EXPECT_EQ(kb.ready["chrome"], "");
    EXPECT_EQ(kb.ready["home"], (home.path() / ".Quorvane").string());
    EXPECT_EQ(kb.raw.find(' '), std::string::npos) << "compact JSON";

    // The data folder sits under HOME. The runtime file kb.json must repeat the port and token of
    // the ready line, the folders must be 0700 and the files 0600.
    const fs::path data = home.path() / ".Quorvane";
    auto runtime = nlohmann::ordered_json::parse(slurp(data / "kb.json"));
    EXPECT_EQ(runtime["port"], kb.port());
    EXPECT_EQ(runtime["auth"], kb.token());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "logs"), 0700u);
    EXPECT_EQ(mode_of(data / "kb.json"), 0600u);
    EXPECT_EQ(mode_of(data / "kb.db"), 0600u);
    EXPECT_EQ(mode_of(data / "logs" / "kb.log"), 0600u);
    // The write-ahead file of the database need not exist yet at this point, so its mode is
    // checked only when it is present.
    if (fs::exists(data / "kb.db-wal")) {
        EXPECT_EQ(mode_of(data / "kb.db-wal"), 0600u);
    }

    EXPECT_EQ(kb.stop(), 0);
    EXPECT_FALSE(kb.proc->read_line(1s).has_value()) << "only one line on standard output";
    // The log is read after stop so that the shutdown lines are in it. It records the ready line
    // with the pid, the name of the signal received, and the end of the graceful shutdown.
    const std::string log = slurp(data / "logs" / "kb.log");
    EXPECT_NE(log.find("kb sidecar ready pid="), std::string::npos);
    EXPECT_NE(log.find("received signal terminated, shutting down"), std::string::npos);
    EXPECT_NE(log.find("graceful shutdown done"), std::string::npos);
    // Date and time to the microsecond lead every line of the file.
    EXPECT_TRUE(log.size() > 27 && log[4] == '/' && log[7] == '/' && log[10] == ' ' && log[19] == '.' && log[26] == ' ')
        << log;
}

TEST(KbService, EscapesHtmlCharactersAndSeparatorsInTheReadyLine) {
    TempDir base;
    const fs::path home = base.path() / "a<b>&c\xE2\x80\xA8";
    fs::create_directories(home);
    Running kb(home);
    EXPECT_NE(kb.raw.find("a\\u003cb\\u003e\\u0026c\\u2028"), std::string::npos) << kb.raw;
    // Parsing undoes the escapes, so the parsed home must equal the real path byte for byte.
    EXPECT_EQ(kb.ready["home"], (home / ".Quorvane").string());
    EXPECT_EQ(kb.stop(), 0);
}

TEST(KbService, StartsReuseAUsableRuntimeFileUnchanged) {
    TempDir home;
    // A port outside the service's own range, so services of parallel tests cannot take it between runs.
    std::uint16_t port = 0;
    // Scans 29000..29399 and keeps the first port that port_free reports free. The loop condition
    // stops the scan as soon as port is set.
    for (std::uint16_t p = 29000; p < 29400 && port == 0; ++p) {
        if (qv::kb::config::port_free(p)) port = p;
    }
    ASSERT_NE(port, 0);
    fs::create_directories(home.path() / ".Quorvane");
    // A hand-written runtime file: the chosen port and an 88-character token made of 86 'Q' plus
    // "==". After each run the file is compared byte for byte, so the service must neither rewrite
    // nor reformat a usable file.
    const std::string token(86, 'Q');
    const std::string file = R"({"port":)" + std::to_string(port) + R"(,"auth":")" + token + R"(=="})";
    std::ofstream(home.path() / ".Quorvane" / "kb.json") << file;
    // Two runs show the reuse holds on a start whose file was itself left by the previous run.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Running kb(home.path());
        EXPECT_EQ(kb.port(), port);
        EXPECT_EQ(kb.token(), token + "==");
        // Only the token from the file is sent, so a 200 proves the service enforces that token
        // and does not just report it.
        auto r = kb.client().Get("/api/v1/config/master-key/status", httplib::Headers{{"Authorization", token + "=="}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(kb.stop(), 0);
        EXPECT_EQ(slurp(home.path() / ".Quorvane" / "kb.json"), file);
    }
}

TEST(KbService, BusyPortGetsANewPortAndToken) {
    TempDir home;
    // holder keeps the file's port bound for the whole test, so the second start on the same data
    // folder cannot take it.
    Running holder(home.path());
    // A second service on the same data folder finds the file's port taken.
    Running second(home.path());
    EXPECT_NE(second.port(), holder.port());
    EXPECT_NE(second.token(), holder.token());
    // After the busy port, the runtime file holds the second service's port, so the renewal is
    // written back to the file.
    auto runtime = nlohmann::ordered_json::parse(slurp(home.path() / ".Quorvane" / "kb.json"));
    EXPECT_EQ(runtime["port"], second.port());
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(holder.stop(), 0);
}

// The start's one failure line, then exit status 255 and nothing more.
void expect_failure_line(ChildProcess& kb, int code, const std::string& msg_prefix) {
    // Waits up to 20 s for the line and shows the child's stderr when none comes. The line must be
    // an object with keys code, error and msg in that order, error true, and msg starting with the
    // expected prefix.
    auto line = kb.read_line(20s);
    ASSERT_TRUE(line.has_value()) << kb.stderr_text();
    auto j = nlohmann::ordered_json::parse(*line);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "error", "msg"}));
    EXPECT_EQ(j["code"].get<int>(), code);
    EXPECT_EQ(j["error"], true);
    EXPECT_TRUE(j["msg"].get<std::string>().starts_with(msg_prefix)) << j["msg"];
    // wait returns an empty optional on timeout, which compares unequal to 255 and fails the
    // check.
    EXPECT_EQ(kb.wait(20s), std::optional<int>(255));
    EXPECT_FALSE(kb.read_line(1s).has_value());
}

// Each case prepares a temporary folder and returns the HOME to use. code is the negative code
// expected in the failure line: -1 for logging setup, -2 for config load, -3 for opening the
// database.
struct FailureCase {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // returns HOME to use
    int code;
    std::string msg_prefix;
};

TEST(KbService, StartFailuresPrintOneFailureLineAndExit255) {
    const std::vector<FailureCase> cases = {
        {"no home", [](const fs::path&) { return fs::path(); }, -1, "setup logging: resolve log path: "},
        {"data folder is a file",
         [](const fs::path& t) {
             // A plain file where the data folder belongs makes the log path unresolvable, the
             // same failure as having no HOME.
             std::ofstream(t / ".Quorvane") << "x";
             return t;
         },
         -1, "setup logging: resolve log path: "},
        {"database is a folder",
         [](const fs::path& t) {
             // A folder in place of the database file lets the start get past logging and config,
             // and it fails with code -3 at the database open.
             fs::create_directories(t / ".Quorvane" / "kb.db");
             return t;
         },
         -3, "open db: "},
        {"runtime file is a folder",
         [](const fs::path& t) {
             // A folder in place of kb.json makes the write of the runtime file fail, giving code
             // -2.
             fs::create_directories(t / ".Quorvane" / "kb.json");
             return t;
         },
         -2, "load config: write kb.json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path home = c.prepare(tmp.path());
        // The binary is started directly, not through Running, because no ready line will come,
        // only the failure line.
        ChildProcess kb(qv::test::bin_dir() / "quorvane_kb", {}, {{"HOME", home.string()}});
        expect_failure_line(kb, c.code, c.msg_prefix);
    }
}

#ifdef QV_KB_TEST_HOOKS
TEST(KbService, PortTakenBetweenTheCheckAndTheBindFailsTheStart) {
    // A service of another suite running alongside may take the same free port first; then the case
    // is tried again on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        TempDir home;
        // The gate file is passed through QV_KB_TEST_BIND_GATE. Writing it, once the test holds
        // the port, releases the start to go on to its bind.
        const fs::path gate = home.path() / "bind-gate";
        ChildProcess kb(qv::test::bin_dir() / "quorvane_kb", {},
                        {{"HOME", home.path().string()}, {"QV_KB_TEST_BIND_GATE", gate.string()}});
        // The port found free is in the runtime file before the start reaches its bind.
        std::uint16_t port = 0;
        // Polls the runtime file every 20 ms for up to 20 s. Parsing with exceptions off gives a
        // discarded value for a missing or half-written file, which is not an object, so the loop
        // retries.
        for (auto end = std::chrono::steady_clock::now() + 20s; port == 0 && std::chrono::steady_clock::now() < end;) {
            auto j = nlohmann::json::parse(slurp(home.path() / ".Quorvane" / "kb.json"), nullptr, false);
            if (j.is_object() && j.contains("port")) port = j["port"].get<std::uint16_t>();
            else std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(port, 0) << kb.stderr_text();
        // HeldPort binds the port itself. If another process got it first (EADDRINUSE), the child
        // is killed and the attempt is repeated with a fresh HOME and a new port.
        const qv::test::HeldPort holder(port);
        if (!holder.bound()) {
            ASSERT_EQ(holder.error(), EADDRINUSE) << std::strerror(holder.error());
            kb.signal(SIGKILL);
            (void)kb.wait(10s);
            continue;
        }
        std::ofstream(gate) << "go";
        // With the port held, the start's bind fails after the check found the port free, and the
        // start reports code -4.
        expect_failure_line(kb, -4, "server not ready: ");
        return;
    }
    FAIL() << "every port found free was taken by another service before the test could hold it";
}
#endif

TEST(KbService, FilesLeftWithWiderModesArePrivateAfterAStart) {
    TempDir home;
    const fs::path data = home.path() / ".Quorvane";
    // A runtime file holding only {} and an old log line are left before the first start. That
    // start creates kb.db and the other files and is stopped before the modes are widened.
    fs::create_directories(data / "logs");
    std::ofstream(data / "kb.json") << "{}";
    std::ofstream(data / "logs" / "kb.log") << "old line\n";
    {
        Running first(home.path());
        EXPECT_EQ(first.stop(), 0);
    }
    // Widens the folders to 0755 and the files to 0644. The second start must narrow every one of
    // them back.
    for (const auto& p : {data, data / "logs"}) fs::permissions(p, fs::perms(0755));
    for (const char* f : {"kb.db", "kb.json", "logs/kb.log"}) fs::permissions(data / f, fs::perms(0644));
    Running kb(home.path());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "logs"), 0700u);
    // Here kb.db-wal must exist as well, since a missing file gives mode 0 and fails.
    for (const char* f : {"kb.db", "kb.db-wal", "kb.json", "logs/kb.log"}) EXPECT_EQ(mode_of(data / f), 0600u) << f;
    EXPECT_EQ(kb.stop(), 0);
}

TEST(KbService, UnopenableLogFileIsOnlyAWarning) {
    TempDir home;
    // A folder at the log file's path makes the file unopenable. The start must still print its
    // ready line and serve.
    fs::create_directories(home.path() / ".Quorvane" / "logs" / "kb.log");
    Running kb(home.path());
    EXPECT_EQ(kb.ready["port"].is_number(), true);
    EXPECT_EQ(kb.stop(), 0);
    // The warning goes to stderr, which the fixture collects. It is checked after stop, once the
    // process has exited.
    EXPECT_NE(kb.proc->stderr_text().find("[warn] open log file "), std::string::npos);
    EXPECT_NE(kb.proc->stderr_text().find("; fallback to stderr only"), std::string::npos);
}

TEST(KbService, GatesAndFrameAnswers) {
    TempDir home;
    Running kb(home.path());
    auto cli = kb.client();
    const httplib::Headers auth{{"Authorization", kb.token()}};

    // The two health paths need no token and answer 200 with an empty body.
    for (const char* path : {"/ping", "/check"}) {
        auto r = cli.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "");
    }
    struct TokenCase {
        const char* name;
        httplib::Headers headers;
        std::string path;
        int status;
    };
    // The token is accepted as the bare Authorization value or as the auth query parameter. A
    // scheme word, a changed token or no token gives 401, and paths under /md/ and unknown paths
    // are gated before any routing.
    const std::vector<TokenCase> token_cases = {
        {"no token", {}, "/api/v1/config/master-key/status", 401},
        {"wrong token", {{"Authorization", kb.token().substr(1) + "A"}}, "/api/v1/config/master-key/status", 401},
        {"scheme word", {{"Authorization", "Bearer " + kb.token()}}, "/api/v1/config/master-key/status", 401},
        {"header", auth, "/api/v1/config/master-key/status", 200},
        {"query", {}, "/api/v1/config/master-key/status?auth=" + httplib::detail::encode_query_param(kb.token()), 200},
        {"no bypass under /md/", {}, "/md/anything", 401},
        {"unknown path without token", {}, "/api/v1/nothing", 401},
    };
    for (const auto& c : token_cases) {
        SCOPED_TRACE(c.name);
        auto r = cli.Get(c.path, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // A rejected request carries an empty body.
        if (c.status == 401) {
            EXPECT_EQ(r->body, "");
        }
    }

    // With a token, an unknown path reaches routing and gets a plain-text 404 with a fixed body.
    auto unknown = cli.Get("/api/v1/nothing", auth);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, "404 page not found");
    EXPECT_EQ(unknown->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // An id holding a line break still reaches its route, which answers with the envelope.
    for (const char* path : {"/api/v1/knowledge-bases/kb%0Ax", "/api/v1/knowledge-bases/kb%0D", "/api/v1/prompts/%0D%0A"}) {
        auto r = cli.Get(path, auth);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        // The HTTP status stays 200. The not-found sits in the JSON envelope's code.
        EXPECT_EQ(r->body, R"({"code":404,"msg":"not found","data":null})") << path;
    }
    // A known path asked with a method that is not routed is a plain 404 as well.
    auto wrong_method = cli.Delete("/api/v1/config/master-key/status", auth);
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 404);

    // A trailing slash redirects to the path without it: 301 for GET, and 307 for POST, which
    // keeps the method and body. The POST carries no token, yet it is redirected.
    auto slash_get = cli.Get("/api/v1/config/master-key/status/", auth);
    ASSERT_TRUE(slash_get);
    EXPECT_EQ(slash_get->status, 301);
    EXPECT_EQ(slash_get->get_header_value("Location"), "/api/v1/config/master-key/status");
    auto slash_post = cli.Post("/api/v1/config/master-key/", "{}", "application/json");
    ASSERT_TRUE(slash_post);
    EXPECT_EQ(slash_post->status, 307) << "the redirect comes before the token gate";

    // A separate client sends its own Host header. A foreign host name gets 403 even on /ping,
    // while localhost with the port passes when the token is also given.
    httplib::Client foreign("127.0.0.1", kb.port());
    auto r = foreign.Get("/ping", httplib::Headers{{"Host", "evil.example:" + std::to_string(kb.port())}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    r = foreign.Get("/api/v1/config/master-key/status",
                    httplib::Headers{{"Host", "localhost:" + std::to_string(kb.port())}, {"Authorization", kb.token()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(kb.stop(), 0);
}

// Reads the resident set size in KiB from the VmRSS: line of /proc/<pid>/status. stol skips the
// leading spaces and stops at " kB". Returns -1 when neither the file nor the line is found.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// A socket connected to the service on loopback, or -1; `receive_buffer` set first when positive.
int connect_raw(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer is set before connect so that it already limits what the kernel accepts
    // for this socket when the connection is made.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives into `got` until the peer closes (true) or nothing comes for `quiet_ms` (false).
bool read_until_closed(int fd, int quiet_ms, std::string& got) {
    // poll returning 0 after quiet_ms without data ends the loop with false. recv returning 0
    // (orderly close) or an error counts as closed.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quiet_ms) > 0) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// The state of the service's end of the loopback connection whose client end is `fd`, as the kernel
// lists it in /proc/net/tcp ("01" while established), or "" when the kernel no longer lists it.
std::string service_end_state(std::uint16_t service_port, int fd) {
    // The service end is found by port alone: its local port is the service port, and its remote
    // port is this socket's own local port.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return "";
    char want[32];
    // /proc/net/tcp writes a port as four uppercase hex digits after the colon; for example, port
    // 18080 appears as :46A0.
    std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(service_port));
    char peer[32];
    std::snprintf(peer, sizeof peer, ":%04X", static_cast<unsigned>(ntohs(mine.sin_port)));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // Skips the column header line.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The first four columns are slot, local address, remote address and state, where the
        // state is a hex code.
        fields >> slot >> local >> remote >> state;
        if (local.ends_with(want) && remote.ends_with(peer)) return state;
    }
    return "";
}

// Sends `head`, then body bytes for as long as the service takes them and has not answered (at
// most `body_bytes`), and returns what it answered. A service that reads the whole body before
// answering makes this send all of it.
struct RawExchange {
    // reply holds every byte the service sent. body_sent counts the body bytes the kernel accepted
    // from the test.
    std::string reply;
    std::size_t body_sent = 0;
};
RawExchange send_raw(std::uint16_t port, const std::string& head, std::size_t body_bytes,
                     const std::string& unit = std::string(1 << 16, 'x')) {
    RawExchange out;
    const int fd = connect_raw(port);
    if (fd < 0) return out;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Whole units only, so that a chunked body stays well framed.
    bool sending = true;
    // The exchange ends after 60 s in all, or after 5 s with the socket neither readable nor
    // writable.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        // Any reply data stops the sending. From then on the loop only collects the rest, until
        // close, error or quiet.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.reply.append(buf, static_cast<std::size_t>(n));
            sending = false;
            continue;
        }
        if (sending && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, unit.data(), unit.size(), MSG_NOSIGNAL);
            if (n > 0) out.body_sent += static_cast<std::size_t>(n);
            // Sending ends after a send that wrote less than a whole unit, so no broken chunk is
            // followed by more, or once body_bytes is reached.
            if (n < static_cast<ssize_t>(unit.size()) || out.body_sent >= body_bytes) sending = false;
        }
    }
    ::close(fd);
    return out;
}

// A refused body is refused from the head: the service neither reads it nor grows by it.
TEST(KbService, OversizedOrUnauthorisedBodiesAreRefusedFromTheHead) {
    TempDir home;
    Running kb(home.path());
    // Announces 600 MiB, which is 600 << 20 = 629145600 bytes, far above the 32 MiB cap named in
    // the 413 reply.
    const std::size_t huge = 600u << 20;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kb.port()) + "\r\n";
    const std::string announce = "Content-Type: application/json\r\nContent-Length: " + std::to_string(huge) + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        const char* status_line;
        std::string body;
    };
    const Case cases[] = {
        {"no token", "POST /api/v1/knowledge-bases HTTP/1.1\r\n" + host + announce + "\r\n", "HTTP/1.1 401", ""},
        {"token, over the cap",
         "POST /api/v1/knowledge-bases HTTP/1.1\r\n" + host + "Authorization: " + kb.token() + "\r\n" + announce + "\r\n",
         "HTTP/1.1 413", R"x({"code":413,"msg":"request body too large (limit 32 MiB)","data":null})x"},
    };
    // Baseline resident size. Each case may add less than 64 * 1024 KiB, which is 64 MiB, well
    // below the announced body.
    const long before = rss_kib(kb.proc->pid());
    ASSERT_GT(before, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawExchange x = send_raw(kb.port(), c.head, huge);
        EXPECT_TRUE(x.reply.starts_with(c.status_line)) << x.reply.substr(0, 200);
        const auto body_at = x.reply.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        EXPECT_EQ(x.reply.substr(body_at + 4), c.body);
        // Less than a quarter of the announced size (150 MiB) shows the service answered without
        // draining the body.
        EXPECT_LT(x.body_sent, huge / 4) << "the service went on taking the body";
        EXPECT_LT(rss_kib(kb.proc->pid()) - before, 64 * 1024) << "resident memory grew by the body";
    }

    // A chunked body carries no length in its head; it is cut off at the cap.
    const std::string chunk_unit = "10000\r\n" + std::string(1 << 16, 'y') + "\r\n";
    // Each unit is one well-formed chunk: the hex size 10000, which is 65536 bytes, then that many
    // bytes and CRLF, so the framing stays valid however many units are sent.
    RawExchange chunked = send_raw(kb.port(),
                                   "POST /api/v1/knowledge-bases HTTP/1.1\r\n" + host + "Authorization: " + kb.token() +
                                       "\r\nTransfer-Encoding: chunked\r\n\r\n",
                                   huge, chunk_unit);
    EXPECT_TRUE(chunked.reply.starts_with("HTTP/1.1 413")) << chunked.reply.substr(0, 200);
    EXPECT_NE(chunked.reply.find(R"x({"code":413,"msg":"request body too large (limit 32 MiB)","data":null})x"),
              std::string::npos);
    EXPECT_LT(chunked.body_sent, huge / 4);
    // After the three refusals, a normal request must still be served.
    auto cli = kb.client();
    auto ping = cli.Get("/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200) << "the service goes on serving";
    EXPECT_EQ(kb.stop(), 0);
}

// Clients that open a connection and go silent mid-head, one for every worker, lose their
// connections to the read limit; a request behind them is then served.
TEST(KbService, SilentClientsLoseTheirConnectionsAndFreeTheirWorkers) {
    TempDir home;
    Running kb(home.path());
    // 64 is the worker count the test assumes, so one silent connection per worker is meant to tie
    // up every worker.
    constexpr int kServiceWorkers = 64;
    // The head has no closing blank line, so the service keeps waiting for more head bytes.
    const std::string partial_head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kb.port()) + "\r\n";
    std::vector<int> silent;
    for (int i = 0; i < kServiceWorkers; ++i) {
        const int fd = connect_raw(kb.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, partial_head.data(), partial_head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(partial_head.size()));
        silent.push_back(fd);
    }

    // Well past the 10 s limit, yet bounded, so a service without one fails here instead of hanging.
    httplib::Client cli("127.0.0.1", kb.port());
    cli.set_read_timeout(45, 0);
    auto ping = cli.Get("/ping");
    ASSERT_TRUE(ping) << "a request behind the silent clients was never served";
    EXPECT_EQ(ping->status, 200);

    for (const int fd : silent) {
        std::string ignored;
        // The service must close each silent connection within 30 s of quiet on the test's side.
        EXPECT_TRUE(read_until_closed(fd, 30000, ignored)) << "a silent connection was kept open";
        ::close(fd);
    }
    EXPECT_EQ(kb.stop(), 0);
}

// A reply that its client stops reading is given up after 30 s, so its worker does not wait forever.
TEST(KbService, AReplyItsClientStopsReadingIsGivenUp) {
    TempDir home;
    Running kb(home.path());
    const httplib::Headers auth{{"Authorization", kb.token()}};
    // Far more than the kernel holds for one connection between a small receive buffer and the
    // service's send buffer.
    const std::string text(16u << 20, 'x');
    // The prompt's 16 MiB template makes the reply to a later GET of that prompt far larger than
    // the buffers can hold.
    auto created = kb.client().Post("/api/v1/prompts", auth, nlohmann::json{{"name", "big"}, {"template", text}}.dump(),
                                    "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body.substr(0, 300);
    // The new prompt's id is read from data.id in the creation envelope.
    const std::string id = nlohmann::json::parse(created->body)["data"]["id"];

    // A 4096-byte receive buffer keeps the kernel's share of the reply small on the client side.
    const int fd = connect_raw(kb.port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /api/v1/prompts/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(kb.port()) + "\r\nAuthorization: " + kb.token() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Nothing is read until the service has closed its end, however late a loaded machine lets it
    // start writing; the bound only keeps a service that never gives up from hanging the suite.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    // Checks every 500 ms while the service's end is still established, for at most 120 s.
    while (service_end_state(kb.port(), fd) == "01" && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_NE(service_end_state(kb.port(), fd), "01") << "the service kept writing to a client that reads nothing";

    // What the kernel kept arrives, then the end: a service still writing would send the whole reply.
    std::string got;
    // 10 s with no data and no close counts as a connection that was kept open.
    const bool ended = read_until_closed(fd, 10000, got);
    ::close(fd);
    EXPECT_TRUE(ended) << "the connection was kept open";
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    // A reply shorter than the template alone shows the service stopped writing before the end.
    EXPECT_LT(got.size(), text.size()) << "the whole reply was written";
    EXPECT_EQ(kb.stop(), 0);
}

TEST(KbService, MasterKeyRouteAnswersAndStatus) {
    TempDir home;
    Running kb(home.path());
    auto cli = kb.client();
    const httplib::Headers auth{{"Authorization", kb.token()}};
    // Each answer, refusals included, must be HTTP 200 with a JSON content type, since the outcome
    // is carried in the envelope's code. Returns an empty string when no response came.
    auto post = [&](const std::string& body) {
        auto r = cli.Post("/api/v1/config/master-key", auth, body, "application/json");
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return r ? r->body : std::string();
    };
    EXPECT_EQ(cli.Get("/api/v1/config/master-key/status", auth)->body, R"({"code":200,"msg":"ok","data":{"set":false}})");
    // A blank key, text that is not JSON, a non-string key and a missing key each give code 400.
    for (const char* bad : {"{\"key\":\"   \"}", "not json", "{\"key\":5}", "{}"}) {
        EXPECT_EQ(post(bad), R"({"code":400,"msg":"参数错误","data":null})") << bad;
    }
    // The field written as "Key" is accepted, and so is a value with spaces around it.
    EXPECT_EQ(post(R"({"Key":" secret with spaces "})"), R"({"code":200,"msg":"ok","data":null})");
    // A second attempt to set the key gets code 425 and is ignored; the status below still reads
    // set true.
    EXPECT_EQ(post(R"({"key":"another"})"), R"({"code":425,"msg":"master key already set; ignored","data":null})");
    EXPECT_EQ(cli.Get("/api/v1/config/master-key/status", auth)->body, R"({"code":200,"msg":"ok","data":{"set":true}})");
    // After the key is set SIGTERM still takes the graceful path.
    EXPECT_EQ(kb.stop(), 0);
    EXPECT_NE(kb.proc->stderr_text().find("graceful shutdown done"), std::string::npos);
}

TEST(KbService, SigintIsGracefulToo) {
    TempDir home;
    Running kb(home.path());
    kb.proc->signal(SIGINT);
    EXPECT_EQ(kb.proc->wait(40s), std::optional<int>(0));
    // SIGINT exits with status 0, and stderr names the signal as interrupt.
    EXPECT_NE(kb.proc->stderr_text().find("received signal interrupt, shutting down"), std::string::npos);
}

}  // namespace
