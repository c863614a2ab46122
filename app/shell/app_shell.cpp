/*
 * Hosts the GTK main loop and the WebKit context behind every window. It serves the bundled
 * interface and the user's assets through two custom URI schemes, carries IPC messages from pages
 * to the dispatcher and answers them, and pushes bus events into pages. Impl owns the shared
 * pieces. Its constructor registers the schemes, builds settings and windows, and wires the core
 * plug-ins' exit, restart and inspector actions to tasks posted on the main thread. run() fires
 * the ready hooks from inside the loop; once the loop ends it runs the exit hooks, stops the
 * workers, drains pending work and may replace the process for a restart.
 */
#include "shell/app_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "config/asset_scope.hpp"
#include "config/capabilities.hpp"
#include "shell/app_icon.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/core_plugins.hpp"
#include "shell/dispatcher.hpp"
#include "shell/event_arguments.hpp"
#include "shell/gtk_windows.hpp"
#include "shell/interface_assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/message_dialog.hpp"
#include "shell/rendering.hpp"
#include "shell/worker_pool.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

bool init_toolkit(int& argc, char**& argv) {
    // Returns false when GTK cannot start, for example with no display.
    if (gtk_init_check(&argc, &argv) != TRUE) return false;
    // Every window that sets no icon of its own shows the application's picture; the pixels live
    // as long as the process, so the picture borrows them.
    const auto& px = app_icon_pixels();
    // The row stride is four bytes per pixel times the width; passing no destroy function is why
    // the pixels must outlive the picture.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, kAppIconSize, kAppIconSize,
                                               kAppIconSize * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    // The default icon keeps its own reference, so dropping ours here does not free it.
    g_object_unref(icon);
    return true;
}

namespace {

// Answers with an empty text/plain body and the given status; both scheme handlers use it for
// errors.
void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

// The guess uses the file name alone, since no content is passed; unknown types fall back to
// application/octet-stream.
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
    // ready_hooks run once from inside the main loop at the start of run(); exit_hooks run after
    // the loop ends and receive the exit code.
    std::vector<std::function<void()>> ready_hooks;
    std::vector<std::function<void(int)>> exit_hooks;
    std::atomic<int> exit_code{0};
    std::atomic<bool> restart{false};
    // Used only when a restart was requested; empty values fall back to the running executable.
    std::string restart_program;
    std::vector<std::string> restart_args;
    // Stays false unless the build defines QV_AUTOMATION and the options ask for it.
    bool automation = false;

    explicit Impl(ShellOptions opts);
    ~Impl();

    void deliver_event(const std::string& label, const EventBus::Delivery& delivery);
    void on_message(const View& view, JSCValue* value, WebKitScriptMessageReply* reply);
};

namespace {

void serve_app(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = resolve_interface_path(path ? path : "");
    if (asset == nullptr) {
        finish_status(request, 404, "Not Found");
        return;
    }
    // The heap string is handed to the GBytes, whose free function deletes it once WebKit releases
    // the bytes.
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
    // Assets without a policy get no extra headers at all.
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
    // The raw path and any Range header go to answer_asset_request, which resolves them against
    // the asset scope and supplies status, body and range.
    AssetReply reply = answer_asset_request(shell->scope, raw ? raw : "", range);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every asset reply advertises byte ranges; Content-Range is added only when the reply set
    // one.
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    if (!reply.content_range.empty()) soup_message_headers_append(headers, "Content-Range", reply.content_range.c_str());
    // g_bytes_new copies the body, so the local reply may be destroyed when this function returns.
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, reply.status, reply.reason.c_str());
    // An empty reply path is served as text/plain; otherwise the type is guessed from the file
    // name.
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
    // The automation session drives the window labelled main, or else the first window; with no
    // window it gets null.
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

// The fallback for opening external links; a failure is only written to stderr.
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
          [this](const std::string& label, const EventBus::Delivery& delivery) { deliver_event(label, delivery); }),
      dispatcher(config::access_tables(), app_commands, plugin_commands, pool) {
    // A caller-supplied opener takes precedence over the desktop default.
    if (!options.open_url) options.open_url = open_with_desktop;
#ifdef QV_AUTOMATION
    automation = options.automation;
#endif
    mark_main_thread();
    context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string app_scheme(config::kAppScheme), asset_scheme(config::kAssetScheme);
    // Both handlers receive this Impl as user data, so it has to outlive the context; the
    // destructor releases the context last.
    webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), serve_app, this, nullptr);
    webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), serve_asset, this, nullptr);
    // Secure schemes make the pages secure contexts: module scripts and the clipboard work there.
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
    // Only the interface scheme is CORS-enabled; the asset scheme is registered as secure only.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
#ifdef QV_AUTOMATION
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif

    settings = webkit_settings_new();
    // Developer extras follow the main window's devtools setting.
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

    // Every window shares this context and settings and routes each script message back to
    // on_message.
    windows = make_gtk_windows(WindowServices{
        .bus = bus,
        .context = context,
        .settings = settings,
        .automation = automation,
        .open_url = options.open_url,
        .on_message = [this](const View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
            on_message(view, value, reply);
        },
    });

    register_core_plugins(plugin_commands,
                          CorePluginServices{
                              bus,
                              *windows,
                              [this](int code) { post([this, code] { exit_code = code; gtk_main_quit(); }); },
                              [this] {
                                  // The flag is set at once; run() performs the exec after the
                                  // loop returns.
                                  restart = true;
                                  post([this] { gtk_main_quit(); });
                              },
                              [this](const std::string& label) {
                                  // The inspector opens only if a window with that label still
                                  // exists when the task runs.
                                  post([this, label] {
                                      if (View* v = windows->find(label)) {
                                          webkit_web_inspector_show(webkit_web_view_get_inspector(v->web));
                                      }
                                  });
                              },
                          });
}

AppShell::Impl::~Impl() {
    // Windows are destroyed first, while the settings and context they were given still exist.
    windows.reset();
    if (settings) g_object_unref(settings);
    if (context) g_object_unref(context);
}

namespace {

// One function text for every event, the event's data passed as its arguments: WebKit keeps what it
// made of every distinct script it ran, so a script written per event grew the page's process with
// every notification and progress step.
constexpr const char* kDeliverEvent =
    "var q=window.__QUORVANE__;if(!q)return;var p=JSON.parse(payload);var ids=JSON.parse(handlers);"
    "for(var i=0;i<ids.length;i++)q.deliver(event,p,ids[i]);";

}  // namespace

void AppShell::Impl::deliver_event(const std::string& label, const EventBus::Delivery& delivery) {
    // Events for a label with no window are dropped.
    View* v = windows->find(label);
    if (v == nullptr) return;
    GVariant* args = event_arguments(delivery);
    // The same function text runs every time, with the event's data as arguments; no callback is
    // passed, so the result is ignored.
    webkit_web_view_call_async_javascript_function(v->web, kDeliverEvent, -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(args);
}

void AppShell::Impl::on_message(const View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The value is re-serialised to JSON text and parsed again; a failed conversion parses as
    // "null", which then fails the object check below.
    gchar* text = jsc_value_to_json(value, 0);
    Json message = parse_ipc_message(text ? text : "null");
    g_free(text);

    // The answer is WebKit's to serialise, so it must be a value of the context WebKit made for
    // this message, never one of another virtual machine. The reply and that context are held
    // until the answer is given or dropped, on the main thread either way.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // Exactly one answer per call, and only to the page that asked: a reply for a window that
    // closed or a page that was replaced is dropped (WebKit then answers the call with undefined,
    // if anything is left to answer).
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The answer is always built on the main thread through post. The atomic exchange lets only
    // the first call of send through, so later calls from the dispatcher or elsewhere do nothing.
    Dispatcher::Reply send = [this, label = view.label, page = view.page, reply, context, answered](Json out) {
        if (answered->exchange(true)) return;
        post([this, label, page, reply, context, out = std::move(out)] {
            // Checks that the label still shows the same page; if not, the reply is released
            // without an answer.
            if (windows->shows(label, page)) {
                // Invalid UTF-8 in strings is replaced rather than making the dump throw.
                const std::string body = out.dump(-1, ' ', false, Json::error_handler_t::replace);
                if (JSCValue* result = jsc_value_new_from_json(context, body.c_str())) {
                    webkit_script_message_reply_return_value(reply, result);
                    g_object_unref(result);
                } else {
                    webkit_script_message_reply_return_error_message(reply, "the reply could not be made");
                }
            }
            // The references taken before dispatch are released whether or not an answer went out.
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };

    // A message without this view's key still gets exactly one answer: an error through send.
    if (!message.is_object() || !message.contains("key") || message["key"] != view.key) {
        send(Dispatcher::error("IPC calls are accepted from the top frame of a window only"));
        return;
    }
    // The view's label is used as both the webview and the window label in the access check.
    CallerContext caller{view.label, view.label, view.committed_url, view.local};
    dispatcher.dispatch(message, caller, send);
}

AppShell::AppShell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

AppShell::~AppShell() = default;

WindowPort& AppShell::windows() { return *impl_->windows; }
std::size_t AppShell::windows_with_unsaved_edits() { return impl_->windows->with_unsaved_edits(); }
EventBus& AppShell::events() { return impl_->bus; }
CommandRegistry& AppShell::commands() { return impl_->app_commands; }
CommandRegistry& AppShell::plugins() { return impl_->plugin_commands; }

void AppShell::set_script_dialogs(DialogPort* dialogs) { impl_->windows->set_script_dialogs(dialogs); }

void AppShell::on_ready(std::function<void()> setup) { impl_->ready_hooks.push_back(std::move(setup)); }
void AppShell::on_exit(std::function<void(int)> hook) { impl_->exit_hooks.push_back(std::move(hook)); }

int AppShell::run() {
    // Posted before gtk_main, so the ready hooks run only once the loop is running.
    post([this] {
        for (auto& hook : impl_->ready_hooks) hook();
    });
    gtk_main();
    // Stays 0 unless an exit request or the plug-in exit action set it.
    const int code = impl_->exit_code;
    for (auto& hook : impl_->exit_hooks) hook(code);

    // Workers may still wait for the main loop.
    serve_loop_while([this] { impl_->pool.stop(); });
    close_main_queue();
    // After the queue closes, pending GLib sources run until none is left.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    if (impl_->restart) {
        // With no restart command the process re-executes itself through /proc/self/exe; with no
        // arguments, argv[0] is the program path.
        std::string program = impl_->restart_program.empty() ? "/proc/self/exe" : impl_->restart_program;
        std::vector<std::string> words = impl_->restart_args;
        if (words.empty()) words.push_back(program);
        // The shell is torn down before exec, so windows and workers end first; if exec fails,
        // only the error message and the old exit code follow.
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
    // The flag is set immediately; the quit comes from the main loop, and run() performs the
    // restart after gtk_main returns.
    impl_->restart = true;
    post([] { gtk_main_quit(); });
}

}  // namespace qv::shell
