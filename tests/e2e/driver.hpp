#pragma once

// WebKitWebDriver started for one test, with the real application as its browser. Pages of the
// application are driven through the driver's HTTP protocol on loopback.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Client;
}

namespace qv::e2e {

// A loopback port nobody listens on at the moment of the call.

class Driver {
public:
    struct Options {
        std::filesystem::path binary;            // what the driver starts as its browser
        std::filesystem::path home;              // HOME and the XDG folders of the application
        std::map<std::string, std::string> env;  // added to the application's environment
        std::optional<std::filesystem::path> output;  // the driver's and the application's stdout and stderr
        // Screenshots need composited pages, which users on software GL never get; a measurement of
        // what users get asks for plain ones.
        bool composited = true;
    };

    Driver(const std::string& binary, const std::string& home);
    explicit Driver(Options options);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool ready() const { return !session_.empty(); }
    const std::string& session() const { return session_; }
    pid_t pid() const { return pid_; }

    nlohmann::json call(const std::string& method, const std::string& url, const std::optional<nlohmann::json>& body);
    // Runs an async script in the current window; the result is what the script passed to done().
    // The script starts with done(), call(cmd, args), sleep(ms) and run(async fn) defined.
    nlohmann::json script(const std::string& body);
    nlohmann::json sync_script(const std::string& body);

    std::vector<std::string> handles();
    std::string current();
    void switch_to(const std::string& handle);
    // Switches to the window whose page address contains `part`, waiting for it to appear.
    bool switch_to_page(const std::string& part);
    // The IPC bridge is installed and the document has loaded.
    bool wait_ready();
    // Polls until the page's visible text contains `text`; false after `timeout_ms`.
    bool wait_for_text(const std::string& text, int timeout_ms = 15000);

    // Polls a page expression until it is truthy; its last value after `timeout_ms`.
    nlohmann::json until(const std::string& expr, int timeout_ms = 15000);
    // Clicks the first enabled button whose text is `text` inside the element matching `scope`;
    // false when there is none within 15 s.
    bool click_button(const std::string& text, const std::string& scope = "body");
    // Asks the main window's router for `path`.
    void go(const std::string& path);
    // Signs in on the login page with a code the stand-in daemon accepts; empty, or what failed.
    std::string sign_in();
    // The signed-in main frame is shown (its navigation, no code field); false after `timeout_ms`.
    bool wait_signed_in(int timeout_ms = 15000);

    // The element id of the first match of a CSS selector, or empty.
    std::string find(const std::string& css);
    bool click(const std::string& element);
    bool type(const std::string& element, const std::string& text);

    // The text of the page's open script dialog (alert, confirm, prompt), waiting up to `timeout_ms`
    // for one to open; nothing when none did.
    std::optional<std::string> alert_text(int timeout_ms = 10000);
    // Answers the open script dialog as its OK or its Cancel button would; false when none is open.
    bool accept_alert();
    bool dismiss_alert();

    // A PNG of the current window written to `file`; false when the driver gave none.
    bool screenshot(const std::filesystem::path& file);

private:
    std::string path(const std::string& tail) const { return "/session/" + session_ + tail; }

    int port_ = 0;
    pid_t pid_ = -1;
    std::unique_ptr<httplib::Client> client_;
    std::string session_;
};

// The running test's own artifacts folder (screenshots, the application's output), made empty.
std::filesystem::path fresh_artifacts_dir();

// Runs `body` as an async step after the suite's page helpers. The answer is {ok: true, v} or,
// when the step throws, {ok: false, error, page} with the start of the page's text.
nlohmann::json run_page_step(Driver& driver, std::string_view helpers, const std::string& body);

}  // namespace qv::e2e
