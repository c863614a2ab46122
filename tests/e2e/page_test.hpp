#pragma once

// A test of the real application whose steps run as scripts in its pages, with a shared set of
// page helpers in front of each step.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "fixtures/test_paths.hpp"

namespace qv::e2e {

// The helpers every step can use:
//   all(sel, root)         the matches of `sel` as an array;
//   named(name, root, sel) the first match of `sel` whose aria-label, else trimmed text, is `name`;
//                          without `sel`, a button, a tab, an option or an element of one of `roles`;
//   until(what, fn, ms)    fn's first truthy value, polled every 50 ms; after `ms` (15 s) it
//                          rejects with "waited for <what>";
//   click(what, fn)        clicks what until() found.
std::string page_helpers(std::initializer_list<std::string_view> roles = {});

// A screenshot of the current window once the page's entry motion (`settle_ms`) has ended and two
// frames have been drawn since.
bool settled_screenshot(Driver& driver, const std::filesystem::path& file, int settle_ms);

// From the main window's quick-publish menu, the publish window for the welcome article, made the
// current window; empty, or what failed.
std::string open_publish_window_for_the_welcome_article(Driver& driver);

class PageTest : public ::testing::Test {
protected:
    // `helpers` go in front of every step; screenshots wait `settle_ms` for the page to settle.
    explicit PageTest(std::string helpers, int settle_ms = 400);

    // Ends the application and keeps its output beside the screenshots.
    void TearDown() override;

    // The driver's and the application's output so far.
    std::string output() const;
    // Runs one step in the current window: {ok: true, v} or {ok: false, error, page}.
    nlohmann::json step(const std::string& body);
    // The current window as shots_/<name>.png.
    void shot(const std::string& name);
    // Starts the real application with the stand-in daemon on this test's folders, and with the
    // stand-in's script when one is given.
    void start_app(const nlohmann::json& standin_script = nullptr);
    // Waits for the main window's page and finds the application's process (`app_pid_`); empty,
    // or what failed.
    std::string open_main_window();
    // Waits until the application knows the daemon's port: until then calls that reach the daemon
    // are refused at once. Empty, or what failed.
    std::string wait_for_daemon();
    std::string open_publish_window_for_the_welcome_article() {
        return qv::e2e::open_publish_window_for_the_welcome_article(*driver_);
    }
    std::filesystem::path output_file() const { return work_.path() / "output.log"; }

    qv::test::TempDir home_;
    qv::test::TempDir work_;
    std::filesystem::path shots_;
    std::unique_ptr<Driver> driver_;
    pid_t app_pid_ = 0;

private:
    std::string helpers_;
    int settle_ms_;
};

}  // namespace qv::e2e

// One step in a PageTest; a failed step stops the test with the page's text and the output.
#define STEP(body)                                                                        \
    do {                                                                                  \
        const ::nlohmann::json step_result_ = step(body);                                 \
        ASSERT_TRUE(step_result_.value("ok", false)) << step_result_.dump(2) << output(); \
    } while (false)
