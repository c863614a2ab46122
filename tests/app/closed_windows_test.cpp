/*
 * Checks that a window removed either by destroy or by close releases its WebKit web view. It
 * drives the GLib main loop until live_web_views() drops to zero. It needs a display, skipping
 * otherwise, and marks the current thread as the main thread before building the window set. The
 * bus runs posted work inline and drops deliveries, and the web context and settings outlive the
 * window set, which lives in an inner block.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/event_bus.hpp"
#include "shell/gtk_windows.hpp"
#include "shell/main_thread.hpp"

namespace {

using namespace qv::shell;

// Runs the main loop until `done()` or for a bounded number of its turns.
bool turn_loop_until(const std::function<bool()>& done) {
    // The loop is bounded at 30000 turns, each draining every pending event and sleeping 1 ms when
    // still not done, so it gives up after roughly 30 seconds of idle waiting.
    for (int i = 0; i < 30000 && !done(); ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!done()) g_usleep(1000);
    }
    return done();
}

// A window closed for good must let its web view go: every editor window a user opens and
// closes in a long session would otherwise keep one.
TEST(ClosedWindows, LetTheirWebViewsGo) {
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) GTEST_SKIP() << "no display";
    mark_main_thread();
    EventBus bus([](std::function<void()> fn) { fn(); }, [](const std::string&, const EventBus::Delivery&) {});
    WebKitWebContext* context = webkit_web_context_new();
    WebKitSettings* settings = webkit_settings_new();
    {
        auto windows = make_gtk_windows({.bus = bus,
                                         .context = context,
                                         .settings = settings,
                                         .open_url = [](const std::string&) {},
                                         .on_message = [](const View&, JSCValue*, WebKitScriptMessageReply*) {}});
        // The first pass destroys its window and the second closes it, so both ways of ending a
        // window are checked.
        for (const bool by_close : {false, true}) {
            WindowDefinition def;
            def.label = by_close ? "closed" : "destroyed";
            def.url = "about:blank";
            ASSERT_TRUE(windows->create(def)) << def.label;
            View* v = windows->find(def.label);
            ASSERT_NE(v, nullptr);
            bool loaded = false;
            g_signal_connect(v->web, "load-changed",
                             G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                 if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                             }),
                             &loaded);
            // Waits for the page to finish loading before ending the window. The handler is then
            // disconnected because `loaded` lives only for this pass of the loop.
            turn_loop_until([&] { return loaded; });
            g_signal_handlers_disconnect_by_data(v->web, &loaded);
            // Exactly one web view is alive before the window is ended, so reaching zero shows
            // this view was released.
            ASSERT_EQ(live_web_views(), 1u);
            ASSERT_TRUE(by_close ? windows->close(def.label) : windows->destroy(def.label)) << def.label;
            EXPECT_TRUE(turn_loop_until([] { return live_web_views() == 0; }))
                << def.label << ": its web view outlived the window";
            EXPECT_FALSE(windows->exists(def.label));
        }
    }
    g_object_unref(settings);
    g_object_unref(context);
}

}  // namespace
