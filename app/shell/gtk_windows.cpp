/*
 * Creates and manages GTK top-level windows that each hold one WebKit web view, behind the
 * GtkWindows interface. Public calls may come from any thread and run on the main loop through
 * call_on_main; signal callbacks reach the registry through the View pointer passed to them as
 * user data. Each View carries a random IPC key injected into its top frame, a page number renewed
 * on every committed load or web-process crash, and a local flag taken from the committed address.
 * Window-manager, script and API closes all pass through close_prevented: the application's hooks
 * run first, then a page listening for the close event is asked through HeldCloses, whose close
 * effect ends the window without the page. Destroying a window removes its View and clears its
 * state in the bus, in HeldCloses and through the destroyed hooks.
 */
#include "shell/gtk_windows.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/app_config.hpp"
#include "shell/dispatcher.hpp"
#include "shell/event_bus.hpp"
#include "shell/held_closes.hpp"
#include "shell/main_thread.hpp"
#include "shell/message_dialog.hpp"
#include "shell/opener_rule.hpp"
#include "util/clock.hpp"

namespace qv::shell {

namespace {

// Web views made and not yet finalized, of every registry; main thread only.
std::size_t live_web_views_ = 0;

// Sixteen random bytes from OpenSSL become 32 lowercase hex characters; if the random source
// fails, this throws and no window is made.
std::string random_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

bool is_app_url(std::string_view url) {
    // The address must be exactly the origin, or the origin followed by "/", "?" or "#", so an
    // address that merely begins with the origin's text, such as the origin plus "x.com", is not
    // the app's.
    const std::string origin(config::kAppOrigin);
    return url == origin || url.starts_with(origin + "/") || url.starts_with(origin + "?") ||
           url.starts_with(origin + "#");
}

std::string address_for(const std::string& url) {
    // http and https addresses pass through unchanged; anything else is a route under the app
    // origin with its leading slashes stripped, so "//index.html" and "index.html" both become
    // origin + "/index.html".
    if (url.starts_with("http://") || url.starts_with("https://")) return url;
    std::string route = url;
    while (route.starts_with('/')) route.erase(0, 1);
    return std::string(config::kAppOrigin) + "/" + route;
}

// A page that holds its window's close answers this without a command: whether it holds edits that
// would be lost, after writing down what it still can (the draft). No such page answers false.
constexpr const char* kUnsavedEditsScript =
    "(function(){var q=window.__QUORVANE__;return !!(q&&typeof "
    "q.unsavedEdits==='function'&&q.unsavedEdits());})()";

// How long a quit waits for the editor pages to say whether they hold unsaved edits.
constexpr std::chrono::seconds kUnsavedEditsAnswerTime{1};

void run_script_with_result(WebKitWebView* web, const char* script, GAsyncReadyCallback done, gpointer data) {
    // The length -1 means the script is nul-terminated; there is no world name, source address or
    // cancellable, and `done` receives `data` when the script finishes.
    webkit_web_view_evaluate_javascript(web, script, -1, nullptr, nullptr, nullptr, done, data);
}

// The script's value as a boolean, or nothing when it did not run to its end.
std::optional<bool> script_result(GObject* web, GAsyncResult* result) {
    // The error's text is dropped; a null value, meaning the script threw or could not run, gives
    // no answer, and otherwise the answer is JavaScript truthiness.
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web), result, &error);
    g_clear_error(&error);
    if (value == nullptr) return std::nullopt;
    const bool truthy = jsc_value_to_boolean(value) == TRUE;
    g_object_unref(value);
    return truthy;
}

}  // namespace

class GtkWindowRegistry final : public GtkWindows {
  public:
    // held_'s close effect captures `this`, and `after` schedules its timers on the main loop.
    explicit GtkWindowRegistry(WindowServices services)
        : services_(std::move(services)),
          held_(system_clock(), HeldCloses::Effects{
                                    .close = [this](const std::string& label) { close_without_page(label); },
                                    .after = after,
                                }) {}
    ~GtkWindowRegistry() override {
        // Handlers keyed to the View are disconnected before each destroy; otherwise on_destroy
        // would reach destroyed(), which erases from views_ while this loop walks it.
        for (auto& [label, view] : views_) {
            if (view->window) g_signal_handlers_disconnect_by_data(view->window, view.get());
            if (view->window) gtk_widget_destroy(view->window);
        }
    }

    WindowResult create(const WindowDefinition& def) override {
        // If the main loop never runs the lambda, the result is on_main's "exiting" error.
        return on_main([&] { return create_here(def); });
    }
    bool exists(std::string_view label) override {
        bool found = false;
        // The answer stays false, and labels() stays empty, when the main loop does not run the
        // lambda.
        call_on_main([&] { found = views_.contains(std::string(label)); });
        return found;
    }
    std::vector<std::string> labels() override {
        std::vector<std::string> out;
        call_on_main([&] {
            for (const auto& [label, _] : views_) out.push_back(label);
        });
        return out;
    }
    WindowResult show(std::string_view label) override {
        return with(label, [](View& v) { gtk_widget_show(v.window); });
    }
    WindowResult hide(std::string_view label) override {
        return with(label, [](View& v) { gtk_widget_hide(v.window); });
    }
    WindowResult set_focus(std::string_view label) override {
        return with(label, [](View& v) { gtk_window_present(GTK_WINDOW(v.window)); });
    }
    WindowResult unminimize(std::string_view label) override {
        return with(label, [](View& v) { gtk_window_deiconify(GTK_WINDOW(v.window)); });
    }
    WindowResult minimize(std::string_view label) override {
        return with(label, [](View& v) { gtk_window_iconify(GTK_WINDOW(v.window)); });
    }
    WindowResult close(std::string_view label) override { return close_for(label, {}); }
    WindowResult close_for(std::string_view label, std::string_view requester) override {
        return on_main([&]() -> WindowResult {
            auto it = views_.find(std::string(label));
            if (it == views_.end()) return std::unexpected(window_not_found(label));
            // A close stopped by a hook or handed to the page still reports success; only an
            // unknown label is an error.
            if (!close_prevented(it->first, requester)) gtk_widget_destroy(it->second->window);
            return {};
        });
    }
    WindowResult destroy(std::string_view label) override {
        return with(label, [](View& v) { gtk_widget_destroy(v.window); });
    }
    std::expected<bool, std::string> is_visible(std::string_view label) override {
        // The not-found error also stands when the main loop does not run the lambda.
        std::expected<bool, std::string> out = std::unexpected(window_not_found(label));
        call_on_main([&] {
            auto it = views_.find(std::string(label));
            if (it != views_.end()) out = gtk_widget_get_visible(it->second->window) == TRUE;
        });
        return out;
    }
    void on_close_requested(CloseHook hook) override {
        call_on_main([&] { close_hooks_.push_back(std::move(hook)); });
    }
    void on_destroyed(DestroyedHook hook) override {
        call_on_main([&] { destroyed_hooks_.push_back(std::move(hook)); });
    }

    // find does not go through call_on_main, so it is meant only for main-thread callers such as
    // the signal handlers.
    View* find(const std::string& label) override {
        auto it = views_.find(label);
        return it == views_.end() ? nullptr : it->second.get();
    }
    // views_ is ordered by label, so this is the window whose label sorts first.
    View* first() override { return views_.empty() ? nullptr : views_.begin()->second.get(); }

    bool shows(const std::string& label, std::uint64_t page) override {
        View* v = find(label);
        // The number changes on every committed load and every web-process crash, so an answer
        // meant for an earlier page gets false.
        return v != nullptr && v->page == page;
    }

    std::size_t with_unsaved_edits() override {
        // Each pending script holds its own heap copy of the shared counter, so the state outlives
        // this call when an answer comes late.
        auto count = std::make_shared<UnsavedCount>();
        call_on_main([&] {
            for (auto& [label, view] : views_) {
                // Only pages listening for the close event are asked.
                if (!services_.bus.listens(label, kCloseRequestedEvent)) continue;
                {
                    std::lock_guard lock(count->mutex);
                    // waiting is raised under the lock before the script starts, so a quick answer
                    // cannot bring it below zero.
                    ++count->waiting;
                }
                run_script_with_result(view->web, kUnsavedEditsScript, on_unsaved_answer,
                                       new std::shared_ptr<UnsavedCount>(count));
            }
        });
        std::unique_lock lock(count->mutex);
        // The predicate also covers answers that arrived before the wait began.
        count->answered.wait_for(lock, kUnsavedEditsAnswerTime, [&] { return count->waiting == 0; });
        // Pages that answered yes plus those still silent after a second: with three pages
        // answering true, false and nothing, the result is 2.
        return count->unsaved + count->waiting;
    }

    void set_script_dialogs(DialogPort* dialogs) override { script_dialogs_ = dialogs; }

  private:
    struct UnsavedCount {
        std::mutex mutex;
        std::condition_variable answered;
        std::size_t waiting = 0;
        std::size_t unsaved = 0;
    };

    static void on_unsaved_answer(GObject* web, GAsyncResult* result, gpointer data) {
        // Takes ownership of the heap copy made in with_unsaved_edits and frees it on return.
        std::unique_ptr<std::shared_ptr<UnsavedCount>> count(
            static_cast<std::shared_ptr<UnsavedCount>*>(data));
        const std::optional<bool> unsaved = script_result(web, result);
        std::lock_guard lock((*count)->mutex);
        // A script that did not run to its end counts as unsaved.
        if (unsaved.value_or(true)) ++(*count)->unsaved;
        --(*count)->waiting;
        (*count)->answered.notify_all();
    }

    // Main thread: runs `fn` once after `delay` on the main loop.
    static void after(Clock::Duration delay, std::function<void()> fn) {
        // A negative delay is clamped to 0 so it fits guint. The function is owned by the timeout
        // source and deleted by the destroy notify once G_SOURCE_REMOVE ends its single run.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(ms, 0)),
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // The window goes without its page's answer. The page is asked first to write down what it
    // holds: a page that still runs its scripts does so before its window's end reaches it.
    static void before_closing_without_page(View& v) {
        std::fprintf(stderr, "[shell] the page of window %s did not answer its close; closing it\n",
                     v.label.c_str());
        // The script runs with no callback: nothing waits for its result before the window goes.
        webkit_web_view_evaluate_javascript(v.web, kUnsavedEditsScript, -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    void close_without_page(const std::string& label) {
        View* v = find(label);
        // The window may already be gone by the time HeldCloses acts, and then nothing happens.
        if (v == nullptr) return;
        before_closing_without_page(*v);
        gtk_widget_destroy(v->window);
    }

    // alive watches the registry's alive_ token; label and ask are handed back to held_.taken so
    // it can match the answer to its request.
    struct CloseAsk {
        std::weak_ptr<int> alive;
        GtkWindowRegistry* windows;
        std::string label;
        std::uint64_t ask;
    };

    // Hands the close request to the page; the script's end says the page took it.
    void ask_page(View& v, std::string_view requester, std::uint64_t ask) {
        // An empty requester is sent as "by": null, otherwise as the requester's label.
        nlohmann::json by =
            requester.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(requester));
        const std::string script = services_.bus.delivery_script(
            v.label, kCloseRequestedEvent, json::Text(nlohmann::json{{"by", std::move(by)}}));
        run_script_with_result(v.web, script.c_str(), on_close_taken,
                               new CloseAsk{alive_, this, v.label, ask});
    }

    static void on_close_taken(GObject* web, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CloseAsk> ask(static_cast<CloseAsk*>(data));
        const bool ran = script_result(web, result).has_value();
        // Only a script that ran to its end counts as taken, and the registry pointer is used only
        // while alive_ still exists.
        if (ran && !ask->alive.expired()) ask->windows->held_.taken(ask->label, ask->ask);
    }

    template <class F>
    WindowResult on_main(F&& f) {
        // This error stands if call_on_main never runs f.
        WindowResult out = std::unexpected(std::string("the application is exiting"));
        call_on_main([&] { out = f(); });
        return out;
    }

    template <class F>
    WindowResult with(std::string_view label, F&& f) {
        // Runs f on the view on the main thread, or returns not-found when the label is unknown.
        return on_main([&]() -> WindowResult {
            View* v = find(std::string(label));
            if (v == nullptr) return std::unexpected(window_not_found(label));
            f(*v);
            return {};
        });
    }

    // The application's hooks first; then a page that takes its own close requests is asked,
    // unless it has not taken the last one yet or its web process does not respond.
    // An empty `requester` is the window manager or the page's own script.
    bool close_prevented(const std::string& label, std::string_view requester = {}) {
        bool prevent = false;
        // Writing hook(label) before || makes every hook run, even after an earlier one has
        // already prevented the close.
        for (const auto& hook : close_hooks_) prevent = hook(label) || prevent;
        if (prevent) return true;
        View* v = find(label);
        // A page without a close listener is not asked, and the close goes ahead.
        if (v == nullptr || !services_.bus.listens(label, kCloseRequestedEvent)) return false;
        // held_ is told whether the web process responds; when it hands back no ask number, the
        // window closes without the page after the page is prompted to save.
        const auto ask = held_.request(label, webkit_web_view_get_is_web_process_responsive(v->web) == TRUE);
        if (!ask) {
            before_closing_without_page(*v);
            return false;
        }
        // Returning true stops this close; the page decides what happens next.
        ask_page(*v, requester, *ask);
        return true;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* v = static_cast<View*>(data);
        // TRUE stops GTK's default handler from destroying the window.
        return v->registry->close_prevented(v->label) ? TRUE : FALSE;
    }

    // A page that crashed can answer no close request: the window closes as if it had none.
    static void on_web_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* v = static_cast<View*>(data);
        // A crashed page loses its listeners and any close it held, and gets a new page number, so
        // shows() is false for the old one.
        v->registry->services_.bus.forget(v->label);
        v->registry->held_.forget(v->label);
        v->page = ++v->registry->pages_;
    }

    // A page stuck in its script cannot answer a close it was asked.
    static void on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
        auto* v = static_cast<View*>(data);
        // Only the change to unresponsive is passed on; becoming responsive again does nothing
        // here.
        if (webkit_web_view_get_is_web_process_responsive(v->web) == TRUE) return;
        v->registry->held_.unresponsive(v->label);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* v = static_cast<View*>(data);
        v->registry->destroyed(v->label);
    }

    void destroyed(const std::string& label) {
        auto it = views_.find(label);
        if (it == views_.end()) return;
        // The View is moved out before the erase, so it lives until the hooks have run, and they
        // already see the label absent from views_.
        std::unique_ptr<View> view = std::move(it->second);
        views_.erase(it);
        services_.bus.forget(label);
        held_.forget(label);
        if (view->content) {
            // The content manager's handlers are disconnected and the reference taken at creation
            // is dropped.
            g_signal_handlers_disconnect_by_data(view->content, view.get());
            g_object_unref(view->content);
        }
        for (const auto& hook : destroyed_hooks_) hook(label);
    }

    // The page (window.close()) or the automation session asks the web view to close.
    static void on_web_close(WebKitWebView*, gpointer data) {
        auto* v = static_cast<View*>(data);
        // Goes through the same check as a window-manager close, with no requester.
        if (!v->registry->close_prevented(v->label)) gtk_widget_destroy(v->window);
    }

    static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
        // Only a committed load changes the address, the local flag and the page number.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto* v = static_cast<View*>(data);
        const char* uri = webkit_web_view_get_uri(web);
        v->committed_url = uri ? uri : "";
        bool local = is_app_url(v->committed_url);
#ifdef QV_DEV_BUILD
        // Development builds also treat pages from the development server as local.
        local = local || origin_of(v->committed_url) == config::kDevServerOrigin;
#endif
        v->local = local;
        // The new document starts without listeners, and nothing asked of the old one stands.
        v->registry->services_.bus.forget(v->label);
        v->registry->held_.forget(v->label);
        v->page = ++v->registry->pages_;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        // Only navigation and new-window decisions that come from link clicks are examined; FALSE
        // leaves WebKit's default behaviour.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (webkit_navigation_action_get_navigation_type(nav) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
            return FALSE;
        const guint mods = webkit_navigation_action_get_modifiers(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        LinkClick click;
        click.button = webkit_navigation_action_get_mouse_button(nav);
        click.ctrl = (mods & GDK_CONTROL_MASK) != 0;
        click.shift = (mods & GDK_SHIFT_MASK) != 0;
        click.alt = (mods & GDK_MOD1_MASK) != 0;
        // Mod1 is reported as alt, and either Meta or Super as meta.
        click.meta = (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
        click.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        click.url = uri ? uri : "";
        if (!opens_externally(click)) return FALSE;
        // A link that opens externally is ignored in the web view and handed to open_url, and TRUE
        // marks the decision as made.
        webkit_policy_decision_ignore(decision);
        static_cast<View*>(data)->registry->services_.open_url(std::string(click.url));
        return TRUE;
    }

    // A page's alert or confirm box in the application's own dialog: its name for a title and the
    // buttons in the interface's language. WebKit's box says "JavaScript - <address>" with English
    // buttons. A prompt, which needs a text field, stays WebKit's.
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* v = static_cast<View*>(data);
        DialogPort* port = v->registry->script_dialogs_;
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        const bool asks =
            type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
        // With no dialog port set, or for a prompt, FALSE leaves the dialog to WebKit.
        if (port == nullptr || (!asks && type != WEBKIT_SCRIPT_DIALOG_ALERT)) return FALSE;
        MessageDialog box;
        box.kind = asks ? MessageDialog::Kind::Warning : MessageDialog::Kind::Info;
        box.title = std::string(config::kProductName);
        box.message = webkit_script_dialog_get_message(dialog);
        box.button = "确定";
        // The cancel button is added only for the two confirm types.
        if (asks) box.cancel_button = "取消";
        box.parent = v->label;
        // The page waits until the dialog is closed; its answer arrives on the main thread.
        webkit_script_dialog_ref(dialog);
        port->show_message(box, [dialog, asks](bool accepted) {
            if (asks) webkit_script_dialog_confirm_set_confirmed(dialog, accepted ? TRUE : FALSE);
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
        return TRUE;
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* v = static_cast<View*>(data);
        v->registry->services_.on_message(*v, value, reply);
        // TRUE tells WebKit that on_message now owns the reply.
        return TRUE;
    }

    WindowResult create_here(const WindowDefinition& def) {
        // An empty or duplicate label is refused before any widget is created.
        if (def.label.empty()) return std::unexpected(std::string("a window needs a label"));
        if (views_.contains(def.label)) {
            return std::unexpected(fmt::format("a window with label `{}` already exists", def.label));
        }
        auto view = std::make_unique<View>();
        View* v = view.get();
        v->label = def.label;
        v->registry = this;
        // Every window gets its own key and a fresh page number.
        v->key = random_key();
        v->page = ++pages_;

        v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(v->window);
        // Lets native dialogs find their caller's window by label.
        gtk_widget_set_name(v->window, def.label.c_str());
        gtk_window_set_title(win, def.title.c_str());
        gtk_window_set_default_size(win, def.width, def.height);
        gtk_window_set_resizable(win, def.resizable);
        gtk_window_set_decorated(win, def.decorations);
        gtk_window_set_focus_on_map(win, def.focus);
        if (def.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        // Minimum-size hints are set only when either bound is given; a missing bound becomes 0.
        if (def.min_width || def.min_height) {
            GdkGeometry g{};
            g.min_width = def.min_width.value_or(0);
            g.min_height = def.min_height.value_or(0);
            gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        if (def.maximized) gtk_window_maximize(win);

        v->content = webkit_user_content_manager_new();
        // The handler named "quorvane" is registered with replies and connected through the
        // signal's detail of the same name.
        webkit_user_content_manager_register_script_message_handler_with_reply(v->content, "quorvane",
                                                                               nullptr);
        g_signal_connect(v->content, "script-message-with-reply-received::quorvane",
                         G_CALLBACK(on_script_message), v);
        // Only the top frame learns the key, so calls from frames inside a page can be told apart.
        const std::string marker = fmt::format(
            "Object.defineProperty(window,'__QUORVANE_IPC__',{{value:Object.freeze({{key:'{}'}}),"
            "writable:false,configurable:false,enumerable:false}});",
            v->key);
        WebKitUserScript* script =
            webkit_user_script_new(marker.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(v->content, script);
        // The content manager keeps its own reference to the script, so this one is released.
        webkit_user_script_unref(script);

        // Every web view shares the services' context and settings, and is marked as
        // automation-controlled when the services ask for it.
        v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", services_.context,
                                              "user-content-manager", v->content, "settings",
                                              services_.settings, "is-controlled-by-automation",
                                              services_.automation ? TRUE : FALSE, nullptr));
        // Counted down when the view is finalized: its data goes then, while weak references are
        // already told when a destroy only disposes of it.
        ++live_web_views_;
        // The stored pointer itself is never read; only the destroy notify matters, and it runs at
        // finalization.
        g_object_set_data_full(G_OBJECT(v->web), "qv-live-web-view", &live_web_views_,
                               [](gpointer) { --live_web_views_; });
        gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
        gtk_widget_show(GTK_WIDGET(v->web));

        g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete), v);
        g_signal_connect(v->window, "destroy", G_CALLBACK(on_destroy), v);
        g_signal_connect(v->web, "load-changed", G_CALLBACK(on_load_changed), v);
        g_signal_connect(v->web, "close", G_CALLBACK(on_web_close), v);
        g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(on_web_terminated), v);
        g_signal_connect(v->web, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), v);
        g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_decide_policy), v);
        g_signal_connect(v->web, "script-dialog", G_CALLBACK(on_script_dialog), v);

        // From here views_ owns the View; the pointer v handed to the signals stays valid until
        // destroyed() removes it.
        views_.emplace(def.label, std::move(view));
        webkit_web_view_load_uri(v->web, address_for(def.url).c_str());
        if (def.visible) {
            // present both shows and focuses the window; without focus it is only shown.
            if (def.focus) {
                gtk_window_present(win);
            } else {
                gtk_widget_show(v->window);
            }
        }
        return {};
    }

    // pages_ is shared by every view, so page numbers are unique across all windows.
    WindowServices services_;
    // The last number given to a page.
    std::uint64_t pages_ = 0;
    // Answers the pages' alert and confirm boxes; WebKit's own boxes when none.
    DialogPort* script_dialogs_ = nullptr;
    // Keyed by label and ordered, which is what first() relies on.
    std::map<std::string, std::unique_ptr<View>> views_;
    std::vector<CloseHook> close_hooks_;
    std::vector<DestroyedHook> destroyed_hooks_;
    HeldCloses held_;
    // Scripts still running when the registry goes find it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

std::unique_ptr<GtkWindows> make_gtk_windows(WindowServices services) {
    return std::make_unique<GtkWindowRegistry>(std::move(services));
}

// Counts web views whose windows may already be destroyed but which are not finalized yet.
std::size_t live_web_views() { return live_web_views_; }

}  // namespace qv::shell
