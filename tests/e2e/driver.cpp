/*
 * Starts WebKitWebDriver in a forked child with the application as its browser binary, opens one
 * WebDriver session over loopback HTTP, and tears down the driver and the processes found below
 * it. Every request goes through call(), which unwraps the protocol's {"value": ...} envelope; the
 * script, element and dialog members are thin wrappers on it that build session paths with path().
 * Page scripts run through the async execute endpoint behind a prelude that reaches the
 * application's IPC bridge. The polling helpers (until, wait_for_text, wait_ready) loop inside the
 * page, so one round trip covers a whole wait. A session must exist (ready()) before any other
 * member can do anything.
 */
#include "driver.hpp"

#include <gtest/gtest.h>

#include "fixtures/closed_port.hpp"
#include "fixtures/test_paths.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "process_tree.hpp"
#include "text/base64.hpp"

using nlohmann::json;

namespace qv::e2e {

namespace {

// The pieces every page script starts with: the completion callback and a call of the bridge.
const std::string kPrelude = R"JS(
const done = arguments[arguments.length - 1];
const rawCall = (cmd, args) => window.webkit.messageHandlers.quorvane.postMessage(
  {cmd, args: args || {}, key: window.__QUORVANE_IPC__ && window.__QUORVANE_IPC__.key});
// A result arrives as JSON text; read here as {ok: true, value}.
const call = (cmd, args) => rawCall(cmd, args).then((r) => r && r.ok === true ? {ok: true, value: JSON.parse(r.json)} : r);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const run = (f) => f().then(done, (e) => done({thrown: String(e)}));
)JS";

// The key the W3C WebDriver protocol uses to mark an element reference in JSON; find() reads the
// element id from it and tests pass it back to hand an element to a script.
const char* const kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

// Delegates with no extra environment and no output file, so the child keeps the test's own stdout
// and stderr.
Driver::Driver(const std::string& binary, const std::string& home) : Driver(Options{binary, home, {}, std::nullopt}) {}

Driver::Driver(Options options) {
    // Chosen before the fork so parent and child use the same port number.
    port_ = qv::test::unused_loopback_port();
    pid_ = fork();
    // In the child (fork returned 0) the environment is rebuilt before exec; everything set here
    // is inherited by WebKitWebDriver and is meant for the application it starts.
    if (pid_ == 0) {
        const std::string home = options.home.string();
        setenv("HOME", home.c_str(), 1);
        // The XDG folders are also pointed inside the temporary HOME, so values from the test's
        // own environment cannot send the application's config, data or cache elsewhere.
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        // Screenshots are taken of every walk; see the shell for why they need compositing.
        if (options.composited) setenv("QUORVANE_TEST_COMPOSITED", "1", 1);
        else unsetenv("QUORVANE_TEST_COMPOSITED");
        // Applied last, so an entry here overrides HOME, the XDG folders or the compositing flag
        // set above.
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        if (options.output) {
            // Appended rather than truncated, so new lines follow whatever the file already holds;
            // if the open fails, the child keeps the inherited streams.
            const int fd = open(options.output->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // Both stdout (1) and stderr (2) go to the same file.
                dup2(fd, 1);
                dup2(fd, 2);
            }
        }
        // Nothing the test holds open (a lock file, say) may stay held by a process left running.
        close_range(3, ~0U, 0);
        const std::string arg = "--port=" + std::to_string(port_);
        // execlp searches PATH for WebKitWebDriver and returns only on failure.
        execlp("WebKitWebDriver", "WebKitWebDriver", arg.c_str(), static_cast<char*>(nullptr));
        // 127 is the shell's status for a command that could not be run; _exit skips the atexit
        // handlers and stdio flushing inherited from the test process.
        _exit(127);
    }
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Sixty seconds leaves room for long async scripts, whose page polls can run for many seconds
    // in one request.
    client_->set_read_timeout(60, 0);
    // Polls /status every 100 ms, up to 100 tries (about 10 s), until the driver answers at all;
    // if it never does, the session request below fails and session_ stays empty.
    for (int i = 0; i < 100 && !client_->Get("/status"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A page's dialog is the application's to answer, as a user would: the session leaves it open
    // rather than dismissing it when a command meets it.
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"unhandledPromptBehavior", "ignore"},
                     {"webkitgtk:browserOptions",
                      {{"binary", options.binary.string()}, {"args", json::array({"--automation"})}}}}}}}};
    // value() falls back to an empty id when the answer has no sessionId, for example call()'s
    // {driverError} object; ready() then reports false.
    session_ = call("POST", "/session", caps).value("sessionId", "");
    // Tried only once a session exists, since path() would otherwise build "/session/" with an
    // empty id.
    if (!session_.empty()) call("POST", path("/timeouts"), {{"script", 20000}});
}

Driver::~Driver() {
    // The application and whatever it started are the driver's; none may outlive the test.
    const std::vector<ProcInfo> below = descendants(pid_);
    if (!session_.empty()) {
        // A shorter read timeout, so a hung driver delays teardown by about 10 s at most.
        client_->set_read_timeout(10, 0);
        // Deleting the session lets the driver close its browser before the signals below.
        call("DELETE", path(""), std::nullopt);
    }
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaping the driver here leaves no zombie behind.
    waitpid(pid_, &status, 0);
    for (const ProcInfo& child : below) {
        // Each listed descendant gets 1 s (10 × 100 ms) to exit on its own, then SIGTERM, then 4 s
        // more (40 × 100 ms) before the SIGKILL below.
        for (int i = 0; i < 50 && alive(child.pid); ++i) {
            if (i == 10) kill(child.pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (alive(child.pid)) kill(child.pid, SIGKILL);
    }
    // Orphans handed to this process (when it is their subreaper) are collected here.
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// GET and DELETE are chosen by name and anything else is sent as POST; a missing body is sent as
// "{}", the empty JSON object WebDriver expects for POST commands without parameters.
json Driver::call(const std::string& method, const std::string& url, const std::optional<json>& body) {
    httplib::Result r = method == "GET"      ? client_->Get(url)
                        : method == "DELETE" ? client_->Delete(url)
                                             : client_->Post(url, body ? body->dump() : "{}", "application/json");
    // No HTTP answer at all (connection refused, timeout) becomes {driverError: "no answer"}, so
    // callers get JSON on every path.
    if (!r) return json{{"driverError", "no answer"}};
    // Parsed without exceptions; unparsable text, or a body without "value", is returned whole
    // under driverError. Protocol errors keep their {error, message} object under value, so
    // callers check for the shape they expect.
    auto parsed = json::parse(r->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("value")) return json{{"driverError", r->body}};
    // A command that succeeds with nothing to return has a null value, which click(), type() and
    // the alert commands test for.
    return parsed["value"];
}

json Driver::script(const std::string& body) {
    // WebDriver appends a completion callback as the last script argument; the prelude takes it as
    // done, and the empty args array makes it the only argument.
    return call("POST", path("/execute/async"), json{{"script", kPrelude + body}, {"args", json::array()}});
}

json Driver::sync_script(const std::string& body) {
    // No prelude here: the result is whatever the body returns, and done() is not defined.
    return call("POST", path("/execute/sync"), json{{"script", body}, {"args", json::array()}});
}

std::vector<std::string> Driver::handles() {
    json h = call("GET", path("/window/handles"), std::nullopt);
    // Any error object maps to an empty list, so switch_to_page finds no window in that pass.
    if (!h.is_array()) return {};
    return h.get<std::vector<std::string>>();
}

std::string Driver::current() {
    json h = call("GET", path("/window"), std::nullopt);
    return h.is_string() ? h.get<std::string>() : std::string();
}

void Driver::switch_to(const std::string& handle) { call("POST", path("/window"), json{{"handle", handle}}); }

bool Driver::switch_to_page(const std::string& part) {
    // Up to 50 passes 200 ms apart (at least 10 s). Each pass switches to every window in turn and
    // reads its address, so on false the current window is whichever handle was tried last.
    for (int attempt = 0; attempt < 50; ++attempt) {
        for (const auto& h : handles()) {
            switch_to(h);
            auto href = sync_script("return location.href");
            if (href.is_string() && href.get<std::string>().find(part) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

bool Driver::wait_ready() {
    // Polls every 50 ms inside the page for up to 15 s; the bridge, the IPC key holder and a
    // complete document must all be present at once.
    return script(R"JS(
const t0 = Date.now();
(function poll() {
  if (window.webkit && window.webkit.messageHandlers.quorvane && window.__QUORVANE_IPC__ &&
      document.readyState === 'complete') done(true);
  else if (Date.now() - t0 > 15000) done(false); else setTimeout(poll, 50);
})();
)JS") == json(true);
}

json Driver::until(const std::string& expr, int timeout_ms) {
    // The expression is pasted into the page verbatim and evaluated every 50 ms. A truthy value
    // ends the wait at once, and so does a throw, because its message is a non-empty string. At
    // the timeout the last falsy value is returned, with undefined turned into null, so a count
    // that stays 0 comes back as 0 only after the full timeout_ms.
    return script("const t0 = Date.now(); (function poll() { let v; try { v = (" + expr +
                  "); } catch (e) { v = String(e); } if (v || Date.now() - t0 > " + std::to_string(timeout_ms) +
                  ") done(v ?? null); else setTimeout(poll, 50); })();");
}

bool Driver::click_button(const std::string& text, const std::string& scope) {
    // json(...).dump() turns scope and text into quoted JS string literals with their quotes
    // escaped. The trimmed textContent must match exactly, disabled buttons are skipped, and a
    // missing scope element counts as not yet found.
    json r = until("(() => { const root = document.querySelector(" + json(scope).dump() + "); if (!root) return false;"
                   " const b = [...root.querySelectorAll('button')].find(x => x.textContent.trim() === " +
                   json(text).dump() + " && !x.disabled); if (!b) return false; b.click(); return true; })()");
    // A thrown expression yields its message string, which is not true, so it counts as a failure.
    return r == json(true);
}

void Driver::go(const std::string& path) {
    // Emits app:navigate through the bridge's event command; the reply is ignored, so callers wait
    // for the new page's text themselves.
    script("run(() => call('plugin:event|emit', {event: 'app:navigate', payload: {path: " + json(path).dump() + "}}));");
}

namespace {
// The login code field, selected by its aria-label; sign_in and wait_signed_in use it to tell the
// login page from the signed-in frame.
const char* const kCodeField = "input[aria-label='验证码']";
}  // namespace

std::string Driver::sign_in() {
    // The login page is told by its code field: its card's title also reads inside the signed-in
    // dashboard's "未登录账号".
    // The first page is laid out hidden under the splash, where it takes no input yet.
    if (until("(() => { const f = document.querySelector(" + json(kCodeField).dump() +
              "); return !!f && getComputedStyle(f).visibility === 'visible'; })()") != json(true))
        return "the login page did not appear";
    // A driver-side element search, separate from the page poll above; an empty id means the field
    // could not be found.
    const std::string input = find(kCodeField);
    if (input.empty()) return "no code field";
    // Typed through the element command, so the page receives key input as from a user.
    if (!type(input, "246810")) return "typing the code failed";
    // An empty id from find() makes click() post to an invalid element path; the error answer is
    // not null, so this returns the failure text.
    if (!click(find("form button[type='submit']"))) return "the sign-in button did not take the click";
    if (!wait_signed_in()) return "the main frame did not follow the sign-in";
    // An empty string means success; each failure returns a description that the tests print with
    // the log.
    return {};
}

bool Driver::wait_signed_in(int timeout_ms) {
    // Both must hold together on the same 50 ms check: the code field is gone and a nav element is
    // present.
    return until("!document.querySelector(" + json(kCodeField).dump() + ") && !!document.querySelector('nav')",
                 timeout_ms) == json(true);
}

bool Driver::wait_for_text(const std::string& text, int timeout_ms) {
    const json want = text;
    // The wanted text is embedded as a JSON string literal; innerText covers only rendered text,
    // so text in hidden elements does not count.
    return script("const want = " + want.dump() + "; const limit = " + std::to_string(timeout_ms) + R"JS(;
const t0 = Date.now();
(function poll() {
  const seen = document.body ? document.body.innerText : '';
  if (seen.includes(want)) done(true);
  else if (Date.now() - t0 > limit) done(false); else setTimeout(poll, 50);
})();
)JS") == json(true);
}

std::string Driver::find(const std::string& css) {
    json found = call("POST", path("/element"), json{{"using", "css selector"}, {"value", css}});
    // Errors such as no match come back as {error, message} without the element key, and become
    // the empty string.
    if (!found.is_object() || !found.contains(kElementKey)) return {};
    return found[kElementKey].get<std::string>();
}

bool Driver::click(const std::string& element) {
    // Success is a null value; any error object or driverError makes it false.
    return call("POST", path("/element/" + element + "/click"), json::object()).is_null();
}

bool Driver::type(const std::string& element, const std::string& text) {
    // Sends the text as keystrokes to the element; an empty element id posts to an invalid path
    // and fails the same way.
    return call("POST", path("/element/" + element + "/value"), json{{"text", text}}).is_null();
}

std::optional<std::string> Driver::alert_text(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A do-while, so a timeout of 0 still asks once; rebuild_from_the_panel uses alert_text(0) as
    // a single check. With no dialog open the driver answers with an error object, not a string,
    // and each miss sleeps 50 ms.
    do {
        json text = call("GET", path("/alert/text"), std::nullopt);
        if (text.is_string()) return text.get<std::string>();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

bool Driver::accept_alert() { return call("POST", path("/alert/accept"), json::object()).is_null(); }

bool Driver::dismiss_alert() { return call("POST", path("/alert/dismiss"), json::object()).is_null(); }

bool Driver::screenshot(const std::filesystem::path& file) {
    json shot = call("GET", path("/screenshot"), std::nullopt);
    if (!shot.is_string()) return false;
    const auto png = text::base64_decode(shot.get<std::string>());
    // A PNG starts with an 8-byte signature whose bytes 1 to 3 read "PNG"; anything shorter or
    // different is not written.
    if (!png || png->size() < 8 || png->compare(1, 3, "PNG") != 0) return false;
    // Parent folders are made first, so a missing artifacts folder does not lose the shot.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *png;
    return true;
}

std::filesystem::path fresh_artifacts_dir() {
    // Keyed by the running test's name, so each test's files stay apart; current_test_info() is
    // non-null only while a test runs, so this must be called from a test or its SetUp.
    const auto dir = qv::test::bin_dir().parent_path() / "artifacts" / "e2e" /
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Emptied first, so files from an earlier run of the same test do not sit beside new ones.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

nlohmann::json run_page_step(Driver& driver, std::string_view helpers, const std::string& body) {
    // The helpers come before the wrapped body and after the prelude that script() adds. undefined
    // becomes null, so the answer always has a v field that JSON can carry.
    return driver.script(std::string(helpers) + "(async () => {\n" + body +
                         "\n})().then((v) => done({ok: true, v: v === undefined ? null : v}), "
                         "(e) => done({ok: false, error: String(e), page: document.body.innerText.slice(0, 3000)}));");
}

}  // namespace qv::e2e
