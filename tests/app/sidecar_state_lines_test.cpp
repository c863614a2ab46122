/*
 * Feeds daemon and knowledge-base output into read_daemon_stdout and read_kb_stdout through pipes
 * whose writer closes after the text, so each reader runs to end of file on the test thread and
 * its events, log lines and AppState data can be checked afterwards. Table tests cover blank and
 * malformed lines, duplicate keys, out-of-range ports, login and fatal lines, and the state sent
 * at end of output. One test runs a real script through spawn_sidecar, with forward_stderr on a
 * second thread, to show both pipes are drained.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "fixtures/test_paths.hpp"
#include "server/process.hpp"
#include "server/state_lines.hpp"

namespace fs = std::filesystem;
using qv::app::AppState;

namespace {

using namespace std::chrono_literals;

// A pipe whose read end holds `text` followed by end of file.
int pipe_with(const std::string& text) {
    int fds[2];
    // Returns -1 when the pipe cannot be made.
    if (::pipe(fds) != 0) return -1;
    // Writes from a detached thread so text larger than the pipe buffer cannot block the caller
    // before the reader starts; closing the write end gives the reader end of file.
    std::thread([fd = fds[1], text] {
        std::size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
            // Stops on an error or a zero-byte write; the close after the loop still runs, so the
            // reader ends.
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }).detach();
    // The read end goes to the reader under test.
    return fds[0];
}

// Records without locking, since the daemon reader here runs on the test thread.
class DaemonRecorder : public qv::app::DaemonEvents {
  public:
    std::expected<void, std::string> state_changed(const qv::app::DaemonStatePayload& p) override {
        events.push_back("state " + p.to_json());
        return {};
    }
    void ensure_listener() override { events.push_back("listener"); }
    void show_fatal_dialog(const std::string& m) override { events.push_back("dialog " + m); }
    void fatal_error(const std::string& m) override { events.push_back("fatal " + m); }
    void request_exit(int status) override { events.push_back("exit " + std::to_string(status)); }
    void stopped(const std::string& m) override { events.push_back("stopped " + m); }
    std::vector<std::string> events;
};

// hand_over_master_key sets master_key_injected in kb_data so tests can see it survive later ready
// lines; fail_emit makes state_changed fail after recording, to test how the reader logs a failed
// emit.
class KbRecorder : public qv::app::KbEvents {
  public:
    explicit KbRecorder(AppState& s) : state(s) {}
    std::expected<void, std::string> state_changed(const qv::app::KbStatePayload& p) override {
        events.push_back("state " + p.to_json());
        if (fail_emit) return std::unexpected(std::string("no window"));
        return {};
    }
    void fatal_error(const std::string& m) override { events.push_back("fatal " + m); }
    void hand_over_master_key() override {
        events.push_back("hand-over");
        state.kb_data.with([](auto& d) { d.master_key_injected = true; });
    }
    void stopped(const std::string& m) override { events.push_back("stopped " + m); }
    AppState& state;
    bool fail_emit = false;
    std::vector<std::string> events;
};

struct Logged {
    std::vector<std::string> lines;
    qv::app::LogLine sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

// The single line logged when the daemon reader reaches end of file.
const std::string kClosed = "quorvane_server stdout 已关闭，进程可能已退出";

TEST(SidecarDaemonLines, LineTable) {
    struct Case {
        std::string input;  // lines after a first line bringing auth "t0" and port 9000
        std::vector<std::string> events;
        std::optional<std::string> last_line;
        bool browsers = false;  // the end-of-output state carries chrome "c" and edge "e"
    };
    // Every case starts with this line, which yields the s0 state; each case lists only the events
    // its own lines add.
    const std::string base = R"({"login":false,"auth":"t0","port":9000})";
    const std::string s0 = R"(state {"logged_in":false,"port":9000,"chrome":null,"edge":null})";
    // Blank lines are skipped and leave last_line at base; an empty object or null auth and port
    // emits s0 yet keeps token t0 and port 9000; a string, out-of-range, negative or fractional
    // port, a non-boolean login, duplicate keys, non-JSON and trailing text each reject the whole
    // line, leaving last_line alone; unknown keys are ignored.
    const Case cases[] = {
        {"   \n\n", {}, base},
        {"{}\n", {s0}, "{}"},
        {R"({"auth":null,"port":null})" "\n", {s0}, R"({"auth":null,"port":null})"},
        {R"({"port":"8910"})" "\n" R"({"port":70000})" "\n" R"({"port":-1})" "\n" R"({"login":1})" "\n"
         R"({"auth":"a","auth":"b"})" "\n" R"({"port":1.5})" "\nnot json\n" R"({"a":1} x)" "\n",
         {}, base},
        {R"({"edge":"e","chrome":"c","extra":[1]})" "\r\n",
         {R"(state {"logged_in":false,"port":9000,"chrome":"c","edge":"e"})"}, R"({"edge":"e","chrome":"c","extra":[1]})", true},
        {R"({"login":true})" "\n" R"({"login":true})" "\n" R"({"version":"1"})" "\n",
         {R"(state {"logged_in":true,"port":9000,"chrome":null,"edge":null})", "listener",
          R"(state {"logged_in":true,"port":9000,"chrome":null,"edge":null})", "listener",
          R"(state {"logged_in":true,"port":9000,"chrome":null,"edge":null})", "listener"},
         R"({"version":"1"})"},
        {R"({"code":0})" "\n" R"({"code":-2})" "\n", {s0, s0}, R"({"code":-2})"},
    };
    for (const auto& c : cases) {
        AppState state;
        DaemonRecorder rec;
        Logged log;
        qv::app::read_daemon_stdout(pipe_with(base + "\n" + c.input), state, rec, log.sink());
        // Expected is s0 from the base line, then the case's events, then the end-of-output state
        // with logged_in false.
        std::vector<std::string> expected = {s0};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        expected.push_back(c.browsers ? R"(state {"logged_in":false,"port":9000,"chrome":"c","edge":"e"})" : s0);
        EXPECT_EQ(rec.events, expected) << c.input;
        EXPECT_EQ(log.lines, std::vector<std::string>{kClosed}) << c.input;
        const auto data = state.server_data.copy();
        EXPECT_EQ(data.last_line, c.last_line) << c.input;
        EXPECT_EQ(data.token, "t0") << c.input;
        EXPECT_EQ(data.port, 9000) << c.input;
        // End of output leaves logged_in false, even after login true lines.
        EXPECT_FALSE(data.logged_in);
        auto conn = state.get_connection_info();
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->port, 9000);
    }
}

TEST(SidecarDaemonLines, FatalLineOrder) {
    // A code -1 line is fatal: its msg is used when present, otherwise a default message.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"code":-1,"login":true,"msg":"坏了"})", "坏了"},
        {R"({"code":-1})", "外部服务发生致命错误，应用即将退出"},
    };
    for (const auto& [line, message] : cases) {
        AppState state;
        DaemonRecorder rec;
        Logged log;
        qv::app::read_daemon_stdout(pipe_with(line + "\n" + R"({"login":true})" "\n"), state, rec, log.sink());
        const bool login = line.find("login") != std::string::npos;
        // The fatal line's own login value is applied first, and the port is null because no line
        // ever gave one.
        const std::string first = std::string(R"(state {"logged_in":)") + (login ? "true" : "false") +
                                  R"(,"port":null,"chrome":null,"edge":null})";
        const std::vector<std::string> expected = {
            first, "dialog " + message, "fatal " + message,
            R"(state {"logged_in":false,"port":null,"chrome":null,"edge":null})", "exit 1"};
        EXPECT_EQ(rec.events, expected);  // no listener, and no line read after the fatal one
        // No stdout-closed line is logged after a fatal line.
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST(SidecarKbLines, LineTable) {
    AppState state;
    KbRecorder rec(state);
    Logged log;
    // Auth and port together make a ready line even with an empty auth, each followed by
    // hand-over; msg lines without error are logged as notices with the code or None; a string
    // port, duplicate keys or a blank line are skipped; error true with an empty msg is fatal with
    // empty text, and the late ready line after it is never read.
    const std::string input =
        R"({"error":true,"auth":"x","port":70000})" "\n"           // out of range: whole line ignored
        R"({"auth":"","port":18080,"version":"2.4.0","pid":7,"home":"/h"})" "\r\n"
        R"({"msg":"slow disk","code":3})" "\n"
        R"({"msg":"no code"})" "\n"
        R"({"auth":"k2","port":18081})" "\n"
        R"({"port":"18080"})" "\n" R"({"auth":"a","auth":"b","port":1})" "\n" "  \n"
        R"({"error":true,"msg":""})" "\n"
        R"({"auth":"late","port":1})" "\n";
    qv::app::read_kb_stdout(pipe_with(input), state, rec, log.sink());
    const std::vector<std::string> expected = {
        R"(state {"ready":true,"port":18080})", "hand-over",
        R"(state {"ready":true,"port":18081})", "hand-over",
        "fatal ", R"(state {"ready":false,"port":18081})"};
    EXPECT_EQ(rec.events, expected);
    const std::vector<std::string> lines = {"[kb] notice (code=Some(3)): slow disk", "[kb] notice (code=None): no code",
                                            "[kb] fatal: "};
    EXPECT_EQ(log.lines, lines);
    const auto d = state.kb_data.copy();
    EXPECT_EQ(d.token, "k2");
    EXPECT_EQ(d.port, 18081);
    EXPECT_EQ(d.version, std::nullopt);  // a ready line without version clears it
    EXPECT_EQ(d.last_line, R"({"auth":"k2","port":18081})");
    EXPECT_TRUE(d.master_key_injected);  // kept across ready lines
    // A fatal line with an empty msg stores failed with empty text, unlike the default used when
    // msg is absent below.
    EXPECT_EQ(state.kb_status.copy(), qv::app::SidecarStatus::failed(""));
}

TEST(SidecarKbLines, EndOfOutputBeforeReadyAndEmitFailure) {
    AppState state;
    KbRecorder rec(state);
    Logged log;
    // error true without msg uses the default fatal text, and the end-of-output state has a null
    // port since no ready line came.
    qv::app::read_kb_stdout(pipe_with(R"({"error":true})" "\n"), state, rec, log.sink());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"fatal 知识库服务发生致命错误", R"(state {"ready":false,"port":null})"}));

    AppState other;
    KbRecorder failing(other);
    failing.fail_emit = true;
    Logged log2;
    // With emission failing and empty input, the stdout-closed line is logged before the emit
    // failure, and the status stays starting because no ready or fatal line arrived.
    qv::app::read_kb_stdout(pipe_with(""), other, failing, log2.sink());
    EXPECT_EQ(log2.lines, (std::vector<std::string>{"quorvane_kb stdout 已关闭，进程可能已退出",
                                                    "emit kb:state-changed 失败: no window"}));
    EXPECT_EQ(other.kb_status.copy(), qv::app::SidecarStatus::starting());
}

// A real child that writes invalid UTF-8 on its output and floods its standard error before its
// ready line: both pipes must be read to the end for it to get that far.
TEST(SidecarKbLines, InvalidUtf8AndFloodingStderrAreDrained) {
    qv::test::TempDir dir;
    const fs::path p = dir.path() / "noisy";
    // Invalid bytes make the first stdout line non-JSON; the second is a notice holding an invalid
    // byte; 4000 stderr lines come before the ready line, and stderr ends without a newline.
    std::ofstream(p) << "#!/bin/sh\n"
                        "printf '\\377\\376 junk\\n{\"msg\":\"bad \\377 byte\"}\\n'\n"
                        "i=0; while [ $i -lt 4000 ]; do echo \"noise line $i with padding padding padding\" >&2; "
                        "i=$((i+1)); done\n"
                        "printf '{\"auth\":\"tok\",\"port\":4321}\\n'\n"
                        "printf 'tail without line end \\377' >&2\n";
    fs::permissions(p, fs::perms(0755));
    auto child = qv::app::spawn_sidecar(p);
    ASSERT_TRUE(child);
    AppState state;
    KbRecorder rec(state);
    Logged out_log;
    std::vector<std::string> err_lines;
    // stderr is drained on its own thread while stdout is read on this one, so both pipes are read
    // at the same time.
    std::thread forwarder([&, fd = (*child)->take_stderr()] {
        qv::app::forward_stderr(fd, "quorvane_kb", [&](const std::string& l) { err_lines.push_back(l); });
    });
    qv::app::read_kb_stdout((*child)->take_stdout(), state, rec, out_log.sink());
    forwarder.join();
    // wait_for gives an optional status; both layers must be set, and success shows the script ran
    // to its end.
    auto status = (*child)->wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success());
    EXPECT_EQ(rec.events, (std::vector<std::string>{R"(state {"ready":true,"port":4321})", "hand-over",
                                                    R"(state {"ready":false,"port":4321})"}));
    ASSERT_EQ(out_log.lines.size(), 2u);
    // The invalid byte becomes U+FFFD (EF BF BD in UTF-8) and the line is kept; the non-JSON first
    // line is not logged.
    EXPECT_EQ(out_log.lines[0], "[kb] notice (code=None): bad \xEF\xBF\xBD byte");
    // 4000 noise lines plus the unterminated tail, each prefixed with the executable name and
    // "stderr".
    ASSERT_EQ(err_lines.size(), 4001u);
    EXPECT_EQ(err_lines[3999], "quorvane_kb stderr: noise line 3999 with padding padding padding");
    EXPECT_EQ(err_lines[4000], "quorvane_kb stderr: tail without line end \xEF\xBF\xBD");
}

// A 20000-character token spans several read buffers yet is stored whole; an empty LogLine is
// passed as the sink here.
TEST(SidecarKbLines, LongLinesAcrossReadBuffers) {
    AppState state;
    KbRecorder rec(state);
    const std::string token(20000, 'k');
    qv::app::read_kb_stdout(pipe_with("{\"auth\":\"" + token + "\",\"port\":5}\n"), state, rec, {});
    EXPECT_EQ(state.kb_data.copy().token, token);
}

}  // namespace
