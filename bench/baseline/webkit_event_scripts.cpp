// How a WebKitGTK web process's memory follows the scripts that deliver events to its page: each
// event as a script of its own text, the way the event bus delivers them, against the same events
// as arguments of one fixed function. Rounds of `per` events after a warm-up round; after each
// round the web process's anonymous plus shared-memory PSS.
//   bench_webkit_event_scripts [rounds] [per-round]
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The page's deliver function only keeps a number computed from the payload's title length and the
// id. Each event therefore does the same small amount of page work in both modes.
const char* const kPage = R"HTML(<!doctype html><html><body><script>
let held = 0;
window.__QUORVANE__ = { deliver(event, payload, id) { held = payload.title.length + id; } };
</script></body></html>)HTML";

// These are defaults, replaced by the first two command-line arguments. The run does rounds + 1
// rounds in all, the first being the warm-up, so 8 rounds take 9 memory samples.
int rounds = 8;
int per = 250;
// Counts completed calls in the current round, not submitted ones. start_round resets it to zero.
int done_in_round = 0;
// Keeps rising across rounds, so every payload has its own text. With per at 250, the second round
// starts at 250.
long long next_id = 0;
bool fixed_function = false;
// Holds one PSS reading in KiB per finished round. Index 0 is taken after the warm-up round and is
// never printed.
std::vector<long long> samples;
WebKitWebView* web = nullptr;

// Looks for processes whose /proc stat line names the WebKit web process and whose parent is this
// program. For each, it sums the Pss_Anon and Pss_Shmem lines of smaps_rollup, in the KiB the
// kernel reports.
long long web_process_kib() {
    long long total = 0;
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name sits in parentheses and may itself hold spaces or parentheses, so the
        // fields after it are read from the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.find("WebKitWebProces") == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        // close + 2 skips the ')' and the space after it, so the first field read is the state and
        // the second is the parent pid.
        std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
        if (ppid != getpid()) continue;
        std::ifstream roll("/proc/" + pid + "/smaps_rollup");
        for (std::string l; std::getline(roll, l);) {
            if (l.starts_with("Pss_Anon:") || l.starts_with("Pss_Shmem:"))
                total += std::atoll(l.c_str() + l.find(':') + 1);
        }
    }
    closedir(proc);
    return total;
}

// n goes into the id, body, data and timestamp, so no two events share a text. The data field is
// itself JSON text, which is why its quotes are escaped.
std::string payload(long long n) {
    return "{\"id\":\"00000000-0000-4000-8000-" + std::to_string(100000000000LL + n) +
           "\",\"kind\":\"warning\",\"title\":\"account logged out\",\"body\":\"account demo-" +
           std::to_string(n) + " logged out\",\"event_type\":\"logout\",\"data\":\"{\\\"name\\\":\\\"demo-" +
           std::to_string(n) + "\\\"}\",\"timestamp\":" + std::to_string(1700000000000LL + n) +
           ",\"read\":false}";
}

// The text as a JavaScript string literal (the payload holds only quotes and backslashes to escape).
std::string js_text(const std::string& s) {
    // For example, the text a"b becomes "a\"b", with the surrounding quotes added.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void start_round();

// Handles completions for both kinds of call. The finish function is picked by fixed_function,
// which stays the same for the whole run. Results and errors are released and ignored, because
// only the count of completions matters.
void one_done(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* v = fixed_function ? webkit_web_view_call_async_javascript_function_finish(web, result, &error)
                                 : webkit_web_view_evaluate_javascript_finish(web, result, &error);
    if (v) g_object_unref(v);
    if (error) g_error_free(error);
    if (++done_in_round < per) return;
    // Sampling happens 300 ms after the round's last completion, in a main-loop timeout rather
    // than inside this callback.
    g_timeout_add(
        300,
        [](gpointer) -> gboolean {
            samples.push_back(web_process_kib());
            if (samples.size() > 1)
                std::printf("round %zu: web process %lld KiB\n", samples.size() - 1, samples.back());
            // With rounds at 8, the ninth sample ends the run.
            if (static_cast<int>(samples.size()) == rounds + 1) {
                // Growth is measured from samples[1], the end of the first measured round, not
                // from the warm-up sample. With 250 events per round and 8 rounds, count is 250 ×
                // 7 = 1750, and the KiB per 1,000 figure is grown / 1750 × 1000.
                const double grown = static_cast<double>(samples.back() - samples[1]);
                const double count = static_cast<double>(per) * (rounds - 1);
                std::printf(
                    "%s: growth after the first round %.0f KiB over %.0f events, %.1f KiB per 1,000, %.2f "
                    "%%\n",
                    fixed_function ? "fixed function" : "script per event", grown, count,
                    grown / count * 1000, grown / static_cast<double>(samples[1]) * 100);
                gtk_main_quit();
            } else {
                // The next round starts only from this timeout, after every call of the round has
                // completed, so rounds never overlap.
                start_round();
            }
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

// Queues all per calls at once without waiting for any of them to finish. Each one completes
// through one_done.
void start_round() {
    done_in_round = 0;
    for (int i = 0; i < per; ++i, ++next_id) {
        const std::string p = payload(next_id);
        if (fixed_function) {
            // Both modes send the same event name, the same payload and the id 7. In this mode the
            // function body text is identical for every call, and the payload arrives as the
            // string argument p, which the page parses.
            GVariantDict args;
            g_variant_dict_init(&args, nullptr);
            g_variant_dict_insert(&args, "e", "s", "notification:new");
            g_variant_dict_insert(&args, "p", "s", p.c_str());
            // "x" is the GVariant format for a signed 64-bit integer.
            g_variant_dict_insert(&args, "id", "x", static_cast<gint64>(7));
            webkit_web_view_call_async_javascript_function(
                web, "window.__QUORVANE__.deliver(e, JSON.parse(p), id);", -1, g_variant_dict_end(&args),
                nullptr, nullptr, nullptr, one_done, nullptr);
        } else {
            // In this mode the payload is inlined as a string literal, so every event is a
            // different script text. The wrapper returns early if the page's handler object is
            // missing.
            const std::string script =
                "(function(){var q=window.__QUORVANE__;if(!q)return;var p=JSON.parse(" + js_text(p) +
                ");q.deliver(\"notification:new\",p,7);})();";
            webkit_web_view_evaluate_javascript(web, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, one_done, nullptr);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc > 1) rounds = std::atoi(argv[1]);
    if (argc > 2) per = std::atoi(argv[2]);
    // Only an exact fourth argument "--fixed" selects the fixed-function mode. Anything else, or
    // no fourth argument, runs one script per event.
    fixed_function = argc > 3 && std::string(argv[3]) == "--fixed";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    web = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         // The first round starts only once the page has finished loading, so
                         // deliver is already defined when the first call arrives.
                         if (e == WEBKIT_LOAD_FINISHED) start_round();
                     }),
                     nullptr);
    webkit_web_view_load_html(web, kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
