// The least a WebKitGTK program does to put a page on screen: one window, one web view, one static
// page. The start-up benchmark runs it beside the application as the floor to compare against.
//   bench_webkit_baseline <file>
// writes to <file> the wall-clock time (ms since the epoch) of the first frame drawn with the page
// and of the page's creation, then idles until it is stopped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// Stamped the way the application's login page is: two animation frames after the text exists;
// the page's creation time goes with it, to tell the native start from the page's own work.
const char* const kPage = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="UTF-8"><title>baseline</title></head>
<body><h1>登录账号</h1><p>A static page.</p>
<script>
requestAnimationFrame(() => requestAnimationFrame(() =>
  webkit.messageHandlers.frame.postMessage((performance.timeOrigin + performance.now()) + ' ' + performance.timeOrigin)));
</script></body></html>)HTML";

gboolean on_frame(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
    gchar* text = jsc_value_to_string(value);
    if (FILE* out = std::fopen(static_cast<const char*>(data), "w")) {
        std::fputs(text, out);
        std::fclose(out);
    }
    g_free(text);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file for the first frame's time>\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::frame", G_CALLBACK(on_frame), argv[1]);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "frame", nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_window_maximize(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* web = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), web);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(web), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
