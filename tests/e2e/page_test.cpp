#include "page_test.hpp"

#include <fstream>
#include <map>
#include "process_tree.hpp"

#include <utility>

namespace qv::e2e {

std::string page_helpers(std::initializer_list<std::string_view> roles) {
    // The default elements named() searches, with each extra role appended: {"checkbox"} gives
    // button,[role=tab],[role=option],[role=checkbox]. A role is spliced into a single-quoted
    // script string, so it must not contain a quote.
    std::string selector = "button,[role=tab],[role=option]";
    for (std::string_view role : roles) selector += ",[role=" + std::string(role) + "]";
    return R"JS(
const all = (sel, root) => [...(root || document).querySelectorAll(sel)];
const named = (name, root, sel) => all(sel || ')JS" +
           selector + R"JS(', root)
  .find((e) => (e.getAttribute('aria-label') || e.textContent.trim()) === name);
const until = (what, fn, ms) => new Promise((resolve, reject) => {
  const t0 = Date.now();
  (function poll() {
    let v = null;
    try { v = fn(); } catch (e) {}
    if (v) resolve(v);
    else if (Date.now() - t0 > (ms || 15000)) reject(new Error('waited for ' + what));
    else setTimeout(poll, 50);
  })();
});
const click = async (what, fn) => (await until(what, fn)).click();
)JS";
}

bool settled_screenshot(Driver& driver, const std::filesystem::path& file, int settle_ms) {
    // The script calls done only after settle_ms and then two animation frames, so the screenshot
    // shows the page after its entry motion; the script's result is ignored.
    driver.script("setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))), " +
                  std::to_string(settle_ms) + ");");
    return driver.screenshot(file);
}

PageTest::PageTest(std::string helpers, int settle_ms)
    : shots_(fresh_artifacts_dir()), helpers_(std::move(helpers)), settle_ms_(settle_ms) {}

void PageTest::TearDown() {
    // Resetting the driver first ends the application, so the log is complete before it is copied;
    // the error code keeps a missing log from affecting the test's outcome.
    driver_.reset();
    std::error_code ec;
    std::filesystem::copy_file(output_file(), shots_ / "output.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
}

std::string PageTest::output() const { return qv::test::read_file(output_file()); }

nlohmann::json PageTest::step(const std::string& body) { return run_page_step(*driver_, helpers_, body); }

void PageTest::start_app(const nlohmann::json& standin_script) {
    std::map<std::string, std::string> env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                                              {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}};
    if (!standin_script.is_null()) {
        const std::filesystem::path script = work_.path() / "standin-script.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the application starts.
        std::ofstream(script) << standin_script.dump();
        env["QUORVANE_STANDIN_SCRIPT"] = script.string();
    }
    driver_ = std::make_unique<Driver>(Driver::Options{
        .binary = qv::test::bin_dir() / "quorvane", .home = home_.path(), .env = env, .output = output_file()});
}

std::string PageTest::open_main_window() {
    if (!driver_->ready()) return "WebKitWebDriver did not start a session";
    if (!driver_->switch_to_page("quorvane://localhost/")) return "no main window";
    if (!driver_->wait_ready()) return "the main window's page did not load";
    // descendants walks breadth first, so the nearest process named quorvane below the driver
    // wins; 0 means none was found.
    app_pid_ = descendant_named(driver_->pid(), "quorvane");
    if (app_pid_ == 0) return "no application below the driver";
    return {};
}

std::string PageTest::wait_for_daemon() {
    const nlohmann::json ready = step(R"JS(
for (let i = 0; i < 300; i++) {
  const s = await call('get_server_status', {});
  if (s && s.ok === true && s.value.port) return;
  await sleep(50);
}
throw new Error('the daemon never reported its port');
)JS");
    // The step polls up to 300 times at 50 ms, about 15 s, for a status whose port is set; on
    // failure the whole step result is returned as text.
    return ready.value("ok", false) ? std::string() : ready.dump();
}

std::string open_publish_window_for_the_welcome_article(Driver& driver) {
    if (!driver.click_button("快速发布")) return "no quick-publish button";
    const nlohmann::json chosen = run_page_step(driver, page_helpers(), R"JS(
await click('the welcome article', () =>
  all('[role=menu] [role=menuitem]').find((e) => e.textContent.startsWith('欢迎使用 Quorvane')));
)JS");
    if (!chosen.value("ok", false)) return chosen.dump();
    if (!driver.switch_to_page("/publish-window")) return "no publish window";
    if (!driver.wait_ready()) return "the publish window's page did not load";
    return {};
}

void PageTest::shot(const std::string& name) {
    // EXPECT rather than ASSERT, so a missing screenshot is reported but the test goes on.
    EXPECT_TRUE(settled_screenshot(*driver_, shots_ / (name + ".png"), settle_ms_)) << "no screenshot for " << name;
}

}  // namespace qv::e2e
