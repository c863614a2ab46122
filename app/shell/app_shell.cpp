#include "shell/app_shell.hpp"

#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "config/asset_scope.hpp"
#include "config/capabilities.hpp"
#include "shell/app_icon.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/core_plugins.hpp"
#include "shell/dispatcher.hpp"
#include "shell/held_closes.hpp"
#include "shell/interface_assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/message_dialog.hpp"
#include "shell/opener_rule.hpp"
#include "shell/rendering.hpp"
#include "shell/worker_pool.hpp"
#include "util/clock.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

bool init_toolkit(int& argc, char**& argv) {
    if (gtk_init_check(&argc, &argv) != TRUE) return false;
    // Every window that sets no icon of its own shows the application's picture; the pixels live
    // as long as the process, so the picture borrows them.
    const auto& px = app_icon_pixels();
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, kAppIconSize, kAppIconSize,
                                               kAppIconSize * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    return true;
}

namespace {

std::string random_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

bool is_app_url(std::string_view url) {
    const std::string origin(config::kAppOrigin);
    return url == origin || url.starts_with(origin + "/") || url.starts_with(origin + "?") ||
           url.starts_with(origin + "#");
}

std::string address_for(const std::string& url) {
    if (url.starts_with("http://") || url.starts_with("https://")) return url;
    std::string route = url;
    while (route.starts_with('/')) route.erase(0, 1);
    return std::string(config::kAppOrigin) + "/" + route;
}

void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

std::string mime_for_file(const fs::path& path) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return out;
}

}  // namespace

struct View {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::string key;
    std::string committed_url;
    bool local = false;
    // The document the view shows, numbered across all views; a reply made for another is dropped.
    std::uint64_t page = 0;
    struct AppShell::Impl* shell = nullptr;
};

namespace {

// A page that holds its window's close answers this without a command: whether it holds edits that
// would be lost, after writing down what it still can (the draft). No such page answers false.
constexpr const char* kUnsavedEditsScript =
    "(function(){var q=window.__QUORVANE__;return !!(q&&typeof q.unsavedEdits==='function'&&q.unsavedEdits());})()";

// How long a quit waits for the editor pages to say whether they hold unsaved edits.
constexpr std::chrono::seconds kUnsavedEditsAnswerTime{1};

void run_script_with_result(WebKitWebView* web, const char* script, GAsyncReadyCallback done, gpointer data) {
    webkit_web_view_evaluate_javascript(web, script, -1, nullptr, nullptr, nullptr, done, data);
}

// The script's value as a boolean, or nothing when it did not run to its end.
std::optional<bool> script_result(GObject* web, GAsyncResult* result) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web), result, &error);
    g_clear_error(&error);
    if (value == nullptr) return std::nullopt;
    const bool truthy = jsc_value_to_boolean(value) == TRUE;
    g_object_unref(value);
    return truthy;
}

}  // namespace

class GtkWindows;

struct AppShell::Impl {
    ShellOptions options;
    config::AssetScope scope;
    WorkerPool pool;
    CommandRegistry app_commands;
    CommandRegistry plugin_commands;
    EventBus bus;
    Dispatcher dispatcher;
    std::unique_ptr<GtkWindows> windows;
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    std::vector<std::function<void()>> ready_hooks;
    std::vector<std::function<void(int)>> exit_hooks;
    std::atomic<int> exit_code{0};
    std::atomic<bool> restart{false};
    std::string restart_program;
    std::vector<std::string> restart_args;
    bool automation = false;
    // Answers the pages' alert and confirm boxes; WebKit's own boxes when none.
    DialogPort* script_dialogs = nullptr;
    // Main thread: the last number given to a page.
    std::uint64_t pages = 0;
    // The replies' values are made here, not in the context WebKit made for the message, which
    // belongs to WebKit and may be gone or replaced by the time a slow command answers.
    JSCContext* reply_context = nullptr;

    explicit Impl(ShellOptions opts);
    ~Impl();

    void run_script(const std::string& label, const std::string& script);
    void on_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply);
};

// The window registry. State is touched on the main thread only; calls from workers hop there.
class GtkWindows final : public WindowPort {
public:
    explicit GtkWindows(AppShell::Impl& shell)
        : shell_(shell),
          held_(system_clock(), HeldCloses::Effects{
                                    .close = [this](const std::string& label) { close_without_page(label); },
                                    .after = after,
                                }) {}
    ~GtkWindows() override {
        for (auto& [label, view] : views_) {
            if (view->window) g_signal_handlers_disconnect_by_data(view->window, view.get());
            if (view->window) gtk_widget_destroy(view->window);
        }
    }

    WindowResult create(const WindowDefinition& def) override {
        return on_main([&] { return create_here(def); });
    }
    bool exists(std::string_view label) override {
        bool found = false;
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
            if (!close_prevented(it->first, requester)) gtk_widget_destroy(it->second->window);
            return {};
        });
    }
    WindowResult destroy(std::string_view label) override {
        return with(label, [](View& v) { gtk_widget_destroy(v.window); });
    }
    std::expected<bool, std::string> is_visible(std::string_view label) override {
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

    View* find(const std::string& label) {
        auto it = views_.find(label);
        return it == views_.end() ? nullptr : it->second.get();
    }
    View* first() { return views_.empty() ? nullptr : views_.begin()->second.get(); }

    // Main thread: `label` still shows the document numbered `page`.
    bool shows(const std::string& label, std::uint64_t page) {
        View* v = find(label);
        return v != nullptr && v->page == page;
    }

    // Any thread but the main one: how many windows whose page holds its close hold unsaved
    // edits. A page that does not answer in time counts as holding some: nothing tells otherwise.
    std::size_t with_unsaved_edits() {
        auto count = std::make_shared<UnsavedCount>();
        call_on_main([&] {
            for (auto& [label, view] : views_) {
                if (!shell_.bus.listens(label, kCloseRequestedEvent)) continue;
                {
                    std::lock_guard lock(count->mutex);
                    ++count->waiting;
                }
                run_script_with_result(view->web, kUnsavedEditsScript, on_unsaved_answer, new std::shared_ptr<UnsavedCount>(count));
            }
        });
        std::unique_lock lock(count->mutex);
        count->answered.wait_for(lock, kUnsavedEditsAnswerTime, [&] { return count->waiting == 0; });
        return count->unsaved + count->waiting;
    }

private:
    struct UnsavedCount {
        std::mutex mutex;
        std::condition_variable answered;
        std::size_t waiting = 0;
        std::size_t unsaved = 0;
    };

    static void on_unsaved_answer(GObject* web, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<UnsavedCount>> count(static_cast<std::shared_ptr<UnsavedCount>*>(data));
        const std::optional<bool> unsaved = script_result(web, result);
        std::lock_guard lock((*count)->mutex);
        if (unsaved.value_or(true)) ++(*count)->unsaved;
        --(*count)->waiting;
        (*count)->answered.notify_all();
    }

    // Main thread: runs `fn` once after `delay` on the main loop.
    static void after(Clock::Duration delay, std::function<void()> fn) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(ms, 0)),
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // The window goes without its page's answer. The page is asked first to write down what it
    // holds: a page that still runs its scripts does so before its window's end reaches it.
    static void before_closing_without_page(View& v) {
        std::fprintf(stderr, "[shell] the page of window %s did not answer its close; closing it\n", v.label.c_str());
        webkit_web_view_evaluate_javascript(v.web, kUnsavedEditsScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void close_without_page(const std::string& label) {
        View* v = find(label);
        if (v == nullptr) return;
        before_closing_without_page(*v);
        gtk_widget_destroy(v->window);
    }

    struct CloseAsk {
        std::weak_ptr<int> alive;
        GtkWindows* windows;
        std::string label;
        std::uint64_t ask;
    };

    // Hands the close request to the page; the script's end says the page took it.
    void ask_page(View& v, std::string_view requester, std::uint64_t ask) {
        nlohmann::json by = requester.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(requester));
        const std::string script =
            shell_.bus.delivery_script(v.label, kCloseRequestedEvent, json::Text(nlohmann::json{{"by", std::move(by)}}));
        run_script_with_result(v.web, script.c_str(), on_close_taken, new CloseAsk{alive_, this, v.label, ask});
    }

    static void on_close_taken(GObject* web, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CloseAsk> ask(static_cast<CloseAsk*>(data));
        const bool ran = script_result(web, result).has_value();
        if (ran && !ask->alive.expired()) ask->windows->held_.taken(ask->label, ask->ask);
    }

    template <class F>
    WindowResult on_main(F&& f) {
        WindowResult out = std::unexpected(std::string("the application is exiting"));
        call_on_main([&] { out = f(); });
        return out;
    }

    template <class F>
    WindowResult with(std::string_view label, F&& f) {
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
        for (const auto& hook : close_hooks_) prevent = hook(label) || prevent;
        if (prevent) return true;
        View* v = find(label);
        if (v == nullptr || !shell_.bus.listens(label, kCloseRequestedEvent)) return false;
        const auto ask = held_.request(label, webkit_web_view_get_is_web_process_responsive(v->web) == TRUE);
        if (!ask) {
            before_closing_without_page(*v);
            return false;
        }
        ask_page(*v, requester, *ask);
        return true;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* v = static_cast<View*>(data);
        return v->shell->windows->close_prevented(v->label) ? TRUE : FALSE;
    }

    // A page that crashed can answer no close request: the window closes as if it had none.
    static void on_web_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* v = static_cast<View*>(data);
        v->shell->bus.forget(v->label);
        v->shell->windows->held_.forget(v->label);
        v->page = ++v->shell->pages;
    }

    // A page stuck in its script cannot answer a close it was asked.
    static void on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
        auto* v = static_cast<View*>(data);
        if (webkit_web_view_get_is_web_process_responsive(v->web) == TRUE) return;
        v->shell->windows->held_.unresponsive(v->label);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* v = static_cast<View*>(data);
        v->shell->windows->destroyed(v->label);
    }

    void destroyed(const std::string& label) {
        auto it = views_.find(label);
        if (it == views_.end()) return;
        std::unique_ptr<View> view = std::move(it->second);
        views_.erase(it);
        shell_.bus.forget(label);
        held_.forget(label);
        if (view->content) {
            g_signal_handlers_disconnect_by_data(view->content, view.get());
            g_object_unref(view->content);
        }
        for (const auto& hook : destroyed_hooks_) hook(label);
    }

    // The page (window.close()) or the automation session asks the web view to close.
    static void on_web_close(WebKitWebView*, gpointer data) {
        auto* v = static_cast<View*>(data);
        auto& windows = *v->shell->windows;
        if (!windows.close_prevented(v->label)) gtk_widget_destroy(v->window);
    }

    static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto* v = static_cast<View*>(data);
        const char* uri = webkit_web_view_get_uri(web);
        v->committed_url = uri ? uri : "";
        bool local = is_app_url(v->committed_url);
#ifdef QV_DEV_BUILD
        local = local || origin_of(v->committed_url) == config::kDevServerOrigin;
#endif
        v->local = local;
        // The new document starts without listeners, and nothing asked of the old one stands.
        v->shell->bus.forget(v->label);
        v->shell->windows->held_.forget(v->label);
        v->page = ++v->shell->pages;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (webkit_navigation_action_get_navigation_type(nav) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return FALSE;
        const guint mods = webkit_navigation_action_get_modifiers(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        LinkClick click;
        click.button = webkit_navigation_action_get_mouse_button(nav);
        click.ctrl = (mods & GDK_CONTROL_MASK) != 0;
        click.shift = (mods & GDK_SHIFT_MASK) != 0;
        click.alt = (mods & GDK_MOD1_MASK) != 0;
        click.meta = (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
        click.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        click.url = uri ? uri : "";
        if (!opens_externally(click)) return FALSE;
        webkit_policy_decision_ignore(decision);
        static_cast<View*>(data)->shell->options.open_url(std::string(click.url));
        return TRUE;
    }

    // A page's alert or confirm box in the application's own dialog: its name for a title and the
    // buttons in the interface's language. WebKit's box says "JavaScript - <address>" with English
    // buttons. A prompt, which needs a text field, stays WebKit's.
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* v = static_cast<View*>(data);
        DialogPort* port = v->shell->script_dialogs;
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        const bool asks = type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
        if (port == nullptr || (!asks && type != WEBKIT_SCRIPT_DIALOG_ALERT)) return FALSE;
        MessageDialog box;
        box.kind = asks ? MessageDialog::Kind::Warning : MessageDialog::Kind::Info;
        box.title = std::string(config::kProductName);
        box.message = webkit_script_dialog_get_message(dialog);
        box.button = "确定";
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

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* v = static_cast<View*>(data);
        v->shell->on_message(v, value, reply);
        return TRUE;
    }

    WindowResult create_here(const WindowDefinition& def) {
        if (def.label.empty()) return std::unexpected(std::string("a window needs a label"));
        if (views_.contains(def.label)) {
            return std::unexpected(fmt::format("a window with label `{}` already exists", def.label));
        }
        auto view = std::make_unique<View>();
        View* v = view.get();
        v->label = def.label;
        v->shell = &shell_;
        v->key = random_key();
        v->page = ++shell_.pages;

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
        if (def.min_width || def.min_height) {
            GdkGeometry g{};
            g.min_width = def.min_width.value_or(0);
            g.min_height = def.min_height.value_or(0);
            gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        if (def.maximized) gtk_window_maximize(win);

        v->content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(v->content, "quorvane", nullptr);
        g_signal_connect(v->content, "script-message-with-reply-received::quorvane", G_CALLBACK(on_script_message), v);
        // Only the top frame learns the key, so calls from frames inside a page can be told apart.
        const std::string marker = fmt::format(
            "Object.defineProperty(window,'__QUORVANE_IPC__',{{value:Object.freeze({{key:'{}'}}),"
            "writable:false,configurable:false,enumerable:false}});",
            v->key);
        WebKitUserScript* script = webkit_user_script_new(marker.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(v->content, script);
        webkit_user_script_unref(script);

        v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.context, "user-content-manager",
                                              v->content, "settings", shell_.settings, "is-controlled-by-automation",
                                              shell_.automation ? TRUE : FALSE, nullptr));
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

        views_.emplace(def.label, std::move(view));
        webkit_web_view_load_uri(v->web, address_for(def.url).c_str());
        if (def.visible) {
            if (def.focus) {
                gtk_window_present(win);
            } else {
                gtk_widget_show(v->window);
            }
        }
        return {};
    }

    AppShell::Impl& shell_;
    std::map<std::string, std::unique_ptr<View>> views_;
    std::vector<CloseHook> close_hooks_;
    std::vector<DestroyedHook> destroyed_hooks_;
    HeldCloses held_;
    // Scripts still running when the registry goes find it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

namespace {

void serve_app(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = resolve_interface_path(path ? path : "");
    if (asset == nullptr) {
        finish_status(request, 404, "Not Found");
        return;
    }
    std::string* body = nullptr;
    try {
        body = new std::string(asset->contents());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[shell] %s\n", e.what());
        finish_status(request, 500, "Internal Server Error");
        return;
    }
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type_for(asset->path)).c_str());
    const std::string policy = policy_for(*asset);
    if (!policy.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<AppShell::Impl*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string_view> range;
    if (SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* value = soup_message_headers_get_one(req_headers, "Range")) range = value;
    }
    AssetReply reply = answer_asset_request(shell->scope, raw ? raw : "", range);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    if (!reply.content_range.empty()) soup_message_headers_append(headers, "Content-Range", reply.content_range.c_str());
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, reply.status, reply.reason.c_str());
    const std::string type = reply.path.empty() ? std::string("text/plain") : mime_for_file(reply.path);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

#ifdef QV_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<AppShell::Impl*>(data);
    View* v = shell->windows->find("main");
    if (v == nullptr) v = shell->windows->first();
    return v ? v->web : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
    webkit_application_info_set_version(info, 2, 3, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

void open_with_desktop(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::fprintf(stderr, "[shell] could not open %s: %s\n", url.c_str(), error ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

}  // namespace

AppShell::Impl::Impl(ShellOptions opts)
    : options(std::move(opts)),
      scope(options.home),
      pool(WorkerPool::default_core()),
      bus([](std::function<void()> fn) { post(std::move(fn)); },
          [this](const std::string& label, const std::string& script) { run_script(label, script); }),
      dispatcher(config::access_tables(), app_commands, plugin_commands, pool) {
    if (!options.open_url) options.open_url = open_with_desktop;
#ifdef QV_AUTOMATION
    automation = options.automation;
#endif
    mark_main_thread();
    windows = std::make_unique<GtkWindows>(*this);

    context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string app_scheme(config::kAppScheme), asset_scheme(config::kAssetScheme);
    webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), serve_app, this, nullptr);
    webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), serve_asset, this, nullptr);
    // Secure schemes make the pages secure contexts: module scripts and the clipboard work there.
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
#ifdef QV_AUTOMATION
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif

    settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config::main_window().devtools);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    if (automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // On software GL every composited layer keeps GL buffers and is painted through the software
    // rasteriser: about 100 MiB more in the web process and most of a second on a page's first
    // paint, for no gain in what is drawn.
    // WebKitWebDriver's screenshots of pages painted without compositing never answer, so test
    // sessions that take them ask for the composited form.
    const bool composited_for_tests = automation && std::getenv("QUORVANE_TEST_COMPOSITED") != nullptr;
    if (!composited_for_tests && !gpu_rendering_available_here()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    register_core_plugins(plugin_commands,
                          CorePluginServices{
                              bus,
                              *windows,
                              [this](int code) { post([this, code] { exit_code = code; gtk_main_quit(); }); },
                              [this] {
                                  restart = true;
                                  post([this] { gtk_main_quit(); });
                              },
                              [this](const std::string& label) {
                                  post([this, label] {
                                      if (View* v = windows->find(label)) {
                                          webkit_web_inspector_show(webkit_web_view_get_inspector(v->web));
                                      }
                                  });
                              },
                          });
}

AppShell::Impl::~Impl() {
    windows.reset();
    if (reply_context) g_object_unref(reply_context);
    if (settings) g_object_unref(settings);
    if (context) g_object_unref(context);
}

void AppShell::Impl::run_script(const std::string& label, const std::string& script) {
    View* v = windows->find(label);
    if (v == nullptr) return;
    webkit_web_view_evaluate_javascript(v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void AppShell::Impl::on_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply) {
    gchar* text = jsc_value_to_json(value, 0);
    Json message = parse_ipc_message(text ? text : "null");
    g_free(text);

    if (reply_context == nullptr) reply_context = jsc_context_new();
    webkit_script_message_reply_ref(reply);
    // Exactly one answer per call, always on the main thread, and only to the page that asked: a
    // reply for a window that closed or a page that was replaced is dropped (WebKit then answers
    // the call with undefined, if anything is left to answer).
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Dispatcher::Reply send = [this, label = view->label, page = view->page, reply, answered](Json out) {
        if (answered->exchange(true)) return;
        post([this, label, page, reply, out = std::move(out)] {
            if (windows->shows(label, page)) {
                const std::string body = out.dump(-1, ' ', false, Json::error_handler_t::replace);
                JSCValue* result = jsc_value_new_from_json(reply_context, body.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
            }
            webkit_script_message_reply_unref(reply);
        });
    };

    if (!message.is_object() || !message.contains("key") || message["key"] != view->key) {
        send(Dispatcher::error("IPC calls are accepted from the top frame of a window only"));
        return;
    }
    CallerContext caller{view->label, view->label, view->committed_url, view->local};
    dispatcher.dispatch(message, caller, send);
}

AppShell::AppShell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

AppShell::~AppShell() = default;

WindowPort& AppShell::windows() { return *impl_->windows; }
std::size_t AppShell::windows_with_unsaved_edits() { return impl_->windows->with_unsaved_edits(); }
EventBus& AppShell::events() { return impl_->bus; }
CommandRegistry& AppShell::commands() { return impl_->app_commands; }
CommandRegistry& AppShell::plugins() { return impl_->plugin_commands; }

void AppShell::set_script_dialogs(DialogPort* dialogs) { impl_->script_dialogs = dialogs; }

void AppShell::on_ready(std::function<void()> setup) { impl_->ready_hooks.push_back(std::move(setup)); }
void AppShell::on_exit(std::function<void(int)> hook) { impl_->exit_hooks.push_back(std::move(hook)); }

int AppShell::run() {
    post([this] {
        for (auto& hook : impl_->ready_hooks) hook();
    });
    gtk_main();
    const int code = impl_->exit_code;
    for (auto& hook : impl_->exit_hooks) hook(code);

    // Workers may still wait for the main loop.
    serve_loop_while([this] { impl_->pool.stop(); });
    close_main_queue();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    if (impl_->restart) {
        std::string program = impl_->restart_program.empty() ? "/proc/self/exe" : impl_->restart_program;
        std::vector<std::string> words = impl_->restart_args;
        if (words.empty()) words.push_back(program);
        impl_.reset();
        std::vector<char*> args;
        for (auto& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        std::perror("[shell] restart failed");
    }
    return code;
}

void AppShell::request_exit(int code) {
    post([this, code] {
        // A request that comes while the loop winds down (a dialog answered as it closes) changes nothing.
        if (gtk_main_level() == 0) return;
        impl_->exit_code = code;
        gtk_main_quit();
    });
}

void AppShell::set_restart_command(std::string program, std::vector<std::string> args) {
    impl_->restart_program = std::move(program);
    impl_->restart_args = std::move(args);
}

void AppShell::request_restart() {
    impl_->restart = true;
    post([] { gtk_main_quit(); });
}

}  // namespace qv::shell
