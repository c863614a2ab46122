/*
 * Installs the article commands and the commands that open article windows. Most commands read
 * their arguments, turn file arguments into paths the daemon opens itself, build a request body
 * and send it to one daemon route, keeping only success or failure. The list and detail commands
 * convert the daemon's data into view types instead. Saving from the editor takes two calls:
 * prepare_save_article stores the Markdown in shared state and sends the article, and
 * get_pending_save_data later takes and empties both pending slots. The window commands create a
 * window by label or, when one with that label exists, bring it forward.
 */
#include "commands/article.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "commands/article_pictures.hpp"
#include "commands/forward.hpp"
#include "models/article.hpp"
#include "server/query_params.hpp"
#include "util/data_dir.hpp"

namespace qv::app {

namespace {

using Json = nlohmann::json;

// The reply the interface gets from every command that returns nothing.
AppResult<json::Text> null_result() { return Json(nullptr); }

// A daemon reply whose data is not needed: only the envelope decides.
AppResult<json::Text> ignore_data(const DaemonResult<Json>& reply) {
    // An error is passed on unchanged, and any data the daemon sent is discarded in favour of
    // null.
    if (!reply) return std::unexpected(reply.error());
    return null_result();
}

AppResult<json::Text> article_list(const Args& args, const DaemonClient& daemon) {
    const auto params = args.get<ArticleListParams>("params");
    // The page fields, type and status go into the query only when set, while simple=true is
    // always sent.
    const std::string query = QueryParamsBuilder()
                                  .add_optional("current", params.page.current)
                                  .add_optional("size", params.page.size)
                                  .add_optional("type", params.type)
                                  .add_optional("status", params.status)
                                  .add_optional("simple", std::optional<std::string>("true"))
                                  .build();
    auto data = require_data(daemon.get_with_query<ArticleListData>("article/list", query), "文章列表数据为空");
    if (!data) return std::unexpected(data.error());
    return to_result(AppResult<ArticleListResponse>(ArticleListResponse::from(std::move(*data), params)));
}

AppResult<json::Text> article_detail(const Args& args, const DaemonClient& daemon) {
    auto reply = daemon.get<ArticleRaw>("/article/get/" + std::to_string(args.get<std::uint64_t>("id")));
    if (!reply) return std::unexpected(reply.error());
    // A reply without data gives a default-constructed ArticleDetail rather than an error.
    ArticleDetail detail = *reply ? ArticleDetail::from(std::move(**reply)) : ArticleDetail{};
    return to_result(AppResult<ArticleDetail>(std::move(detail)));
}

// An item's pictures or video and its covers: paths the daemon opens itself.
struct MediaPaths {
    std::vector<std::string> files;
    std::vector<std::string> thumb;
};

AppResult<MediaPaths> media_paths(const Args& args) {
    // files is converted before thumb; the first failure is returned and the other list is left
    // unconverted.
    auto files = paths_for_daemon(args, "files");
    if (!files) return std::unexpected(std::move(files.error()));
    auto thumb = paths_for_daemon(args, "thumb");
    if (!thumb) return std::unexpected(std::move(thumb.error()));
    return MediaPaths{std::move(*files), std::move(*thumb)};
}

// Writes one line to standard error, adding the newline.
void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// An article's pictures and covers as the daemon may read them: the daemon reads and uploads every
// address it is handed, so those the article may not name (another daemon route, a file outside
// the asset scope) stay in its text but are not sent.
std::vector<std::string> article_pictures_for_daemon(std::vector<std::string> paths, const DaemonClient& daemon) {
    // A home directory that cannot be found is passed on as an empty path. Only the addresses of
    // the result are kept.
    return sendable_pictures(std::move(paths), home_dir().value_or(""), daemon.base_url()).addresses;
}

AppResult<json::Text> save_article(const Args& args, const DaemonClient& daemon) {
    auto files = paths_for_daemon(args, "files");
    if (!files) return std::unexpected(std::move(files.error()));
    // Both lists are converted before either is filtered, so a bad thumb argument fails before any
    // filtering runs.
    auto thumb = paths_for_daemon(args, "thumb");
    if (!thumb) return std::unexpected(std::move(thumb.error()));
    *files = article_pictures_for_daemon(std::move(*files), daemon);
    *thumb = article_pictures_for_daemon(std::move(*thumb), daemon);
    // The designated initialisers must follow SaveBody's member order, or the code does not
    // compile.
    SaveBody body{.temp_id = args.get<std::int64_t>("tempId"),
                  .title = args.get<std::string>("title"),
                  .desc = args.get<std::string>("desc"),
                  .files = std::move(*files),
                  .auto_thumb = args.get<bool>("autoThumb"),
                  .thumb = std::move(*thumb)};
    // A negative id is the daemon's mark of an article that does not exist yet.
    const std::string path =
        body.temp_id < 0 ? std::string("/article/create") : "/article/update/" + std::to_string(body.temp_id);
    // The whole body is logged through debug_string before sending, so the line shows every
    // address actually sent.
    log_line("[save_article] " + path + " 请求: " + debug_string(body));
    auto reply = daemon.post<Json>(path, body);
    if (!reply) {
        log_line("[save_article] 失败: " + reply.error().display());
        return std::unexpected(reply.error());
    }
    // Logs "Some(" plus the dumped data when the daemon sent any, otherwise "None"; the command
    // returns null either way.
    log_line("[save_article] 成功: " + (*reply ? "Some(" + (*reply)->dump() + ")" : std::string("None")));
    return null_result();
}

}  // namespace

void install_article_commands(CommandRegistry& registry, FrameExtraction frames) {
    // Registers the reader check for ArticleListParams in the registry's record checks, so a
    // params argument is read as that record instead of only being tested for an object shape.
    registry.records().add<ArticleListParams>();

    registry.set("get_article_list", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     return article_list(args, daemon);
                 }));
    registry.set("get_article", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     return article_detail(args, daemon);
                 }));
    registry.set("delete_article", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     return ignore_data(
                         daemon.del<Json>("/article/delete/" + std::to_string(args.get<std::uint64_t>("id"))));
                 }));

    // Graph-text covers are sent as given, unlike the video commands, which pass theirs through
    // resolve_video_thumb.
    registry.set("create_graph_text", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     auto media = media_paths(args);
                     if (!media) return AppResult<json::Text>(std::unexpected(std::move(media.error())));
                     const CreateMediaBody body{args.get<std::string>("title"), args.get<std::string>("desc"),
                                                std::move(media->files), std::move(media->thumb)};
                     return ignore_data(daemon.post<Json>("/article/graphText", body));
                 }));
    // The client is taken before any cover is extracted, so a stopped daemon costs no ffmpeg run.
    registry.set("create_video", daemon_command([frames](const Args& args, const DaemonClient& daemon, AppState&) {
                     auto media = media_paths(args);
                     if (!media) return AppResult<json::Text>(std::unexpected(std::move(media.error())));
                     // The video files and the given covers go to resolve_video_thumb with the
                     // frame extractor, and its result is what the body sends as thumb.
                     auto thumb = resolve_video_thumb(media->files, std::move(media->thumb), frames);
                     const CreateMediaBody body{args.get<std::string>("title"), args.get<std::string>("desc"),
                                                std::move(media->files), std::move(thumb)};
                     return ignore_data(daemon.post<Json>("/article/video", body));
                 }));
    registry.set("update_article", daemon_command([frames](const Args& args, const DaemonClient& daemon, AppState&) {
                     // The id is read first and put into the route, not into the body.
                     const auto id = args.get<std::uint64_t>("id");
                     auto media = media_paths(args);
                     if (!media) return AppResult<json::Text>(std::unexpected(std::move(media.error())));
                     auto thumb = resolve_video_thumb(media->files, std::move(media->thumb), frames);
                     const UpdateBody body{.title = args.get<std::string>("title"),
                                           .desc = args.get<std::string>("desc"),
                                           .files = std::move(media->files),
                                           .thumb = std::move(thumb)};
                     return ignore_data(daemon.post<Json>("/article/update/" + std::to_string(id), body));
                 }));
    registry.set("create_article", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     // A missing or null title is sent as an empty string.
                     const CreateArticleBody body{args.optional<std::string>("title").value_or("")};
                     return ignore_data(daemon.post<Json>("/article/create", body));
                 }));

    // The Markdown is kept before the client is taken: a failed send still leaves it for the window.
    // The HTML and the Markdown show the same pictures; the page hears how many left them.
    registry.set("prepare_save_article", [](const Args& args, AppState& state) -> AppResult<json::Text> {
        auto files = paths_for_daemon(args, "files");
        if (!files) return std::unexpected(std::move(files.error()));
        const std::filesystem::path home = home_dir().value_or("");
        // Both texts are made sendable against the same home directory, and each keeps a count of
        // the pictures it removed.
        SendableText markdown = sendable_markdown(args.get<std::string>("markdown"), home);
        SendableText content = sendable_html(args.get<std::string>("content"), home);
        // The slot always holds the Markdown of the latest call, written even when the daemon
        // cannot be reached.
        state.pending_save_markdown.with([&](auto& slot) { slot = markdown.text; });
        auto daemon = daemon_client_from_state(state);
        if (!daemon) return std::unexpected(daemon.error());
        *files = article_pictures_for_daemon(std::move(*files), *daemon);
        const PrepareSaveBody body{.temp_id = args.optional<std::int64_t>("tempId"),
                                   .title = args.get<std::string>("title"),
                                   .desc = args.get<std::string>("desc"),
                                   .files = std::move(*files),
                                   .content = std::move(content.text),
                                   .markdown = std::move(markdown.text)};
        auto sent = ignore_data(daemon->post<Json>("/article/save", body));
        // Example: if the Markdown lost 2 pictures and the HTML lost 1, removed is 2. Taking the
        // larger count avoids counting a picture twice when it appears in both.
        const std::size_t removed = std::max(markdown.removed, content.removed);
        // A failed send or a clean save returns as it is. Only a success with pictures removed
        // turns into {"removedPictures": n}.
        if (!sent || removed == 0) return sent;
        return Json{{"removedPictures", removed}};
    });
    // Both slots are emptied on every call, one lock at a time.
    registry.set("get_pending_save_data", [](const Args&, AppState& state) -> AppResult<json::Text> {
        std::optional<Json> data = state.pending_save_data.with([](auto& slot) { return std::exchange(slot, {}); });
        std::optional<std::string> markdown =
            state.pending_save_markdown.with([](auto& slot) { return std::exchange(slot, {}); });
        // Without pending data the call returns null, and the Markdown taken above is dropped.
        if (!data) return null_result();
        // The Markdown is added only when the data is an object, and it replaces any "markdown"
        // member already there.
        if (data->is_object() && markdown) (*data)["markdown"] = std::move(*markdown);
        return std::move(*data);
    });
    registry.set("save_article", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     return save_article(args, daemon);
                 }));
}

namespace {

// create_failure is the prefix put before the window system's error when creation fails; it views
// a literal.
struct WindowSpec {
    shell::WindowDefinition def;
    std::string_view create_failure;
};

// The route becomes the window's url, and the minimum sizes stay unset unless given.
shell::WindowDefinition window(std::string label, std::string route, std::string title, int width, int height,
                               std::optional<int> min_width = {}, std::optional<int> min_height = {}) {
    shell::WindowDefinition def;
    def.label = std::move(label);
    def.url = std::move(route);
    def.title = std::move(title);
    def.width = width;
    def.height = height;
    def.min_width = min_width;
    def.min_height = min_height;
    return def;
}

AppResult<void> open_or_raise(shell::WindowPort& windows, const WindowSpec& spec) {
    const std::string& label = spec.def.label;
    // For an existing window, failures of unminimize and show are ignored; only a failure to focus
    // is reported.
    if (windows.exists(label)) {
        (void)windows.unminimize(label);
        (void)windows.show(label);
        if (auto focused = windows.set_focus(label); !focused) {
            return std::unexpected(AppError::window_op("聚焦窗口失败: " + focused.error()));
        }
        return {};
    }
    if (auto created = windows.create(spec.def); !created) {
        return std::unexpected(AppError::window_op(std::string(spec.create_failure) + created.error()));
    }
    return {};
}

constexpr std::string_view kOpenWindowFailed = "打开窗口失败: ";

// The label and route carry the id, so each article gets its own window. For example, id 42 gives
// label "edit-video-42" and route "edit-video/42". Video windows set a 680 by 600 minimum size,
// and graph-text windows set none.
WindowSpec edit_video(std::uint64_t id) {
    const std::string n = std::to_string(id);
    return {window("edit-video-" + n, "edit-video/" + n, "编辑视频", 680, 720, 680, 600), kOpenWindowFailed};
}
WindowSpec edit_graph_text(std::uint64_t id) {
    const std::string n = std::to_string(id);
    return {window("edit-graph-text-" + n, "edit-graph-text/" + n, "编辑图文", 680, 600), kOpenWindowFailed};
}
WindowSpec create_video() {
    return {window("create-video", "create-video", "新建视频", 680, 720, 680, 600), kOpenWindowFailed};
}
WindowSpec create_graph_text() {
    return {window("create-graph-text", "create-graph-text", "新建图文", 680, 600), kOpenWindowFailed};
}
WindowSpec article_editor(std::optional<std::uint64_t> id) {
    // Without an id there is one fixed label, so a second call raises the same new-article editor
    // instead of opening another. Editor windows use their own failure prefix.
    if (!id) return {window("article-editor-new", "article-editor", "新建文章", 1200, 800), "打开编辑器失败: "};
    const std::string n = std::to_string(*id);
    return {window("article-editor-" + n, "article-editor/" + n, "编辑文章", 1200, 800), "打开编辑器失败: "};
}

}  // namespace

void install_article_window_commands(CommandRegistry& registry, shell::WindowPort& windows) {
    // spec is a plain function pointer, which the captureless lambdas below convert to. windows is
    // captured by reference and must outlive the registry.
    auto opener = [&windows](WindowSpec (*spec)(const Args&)) {
        return [&windows, spec](const Args& args, AppState&) -> AppResult<json::Text> {
            if (auto opened = open_or_raise(windows, spec(args)); !opened) return std::unexpected(opened.error());
            return Json(nullptr);
        };
    };
    registry.set("open_edit_video", opener([](const Args& a) { return edit_video(a.get<std::uint64_t>("id")); }));
    registry.set("open_edit_graph_text",
                 opener([](const Args& a) { return edit_graph_text(a.get<std::uint64_t>("id")); }));
    registry.set("open_create_video", opener([](const Args&) { return create_video(); }));
    registry.set("open_create_graph_text", opener([](const Args&) { return create_graph_text(); }));
    registry.set("open_article_editor",
                 opener([](const Args& a) { return article_editor(a.optional<std::uint64_t>("id")); }));
}

void open_save_article_window(shell::WindowPort& windows, const std::function<void(const std::string&)>& log) {
    constexpr std::string_view kLabel = "save-article";
    // Raising works as in open_or_raise, except that every failure, focus included, is ignored.
    if (windows.exists(kLabel)) {
        (void)windows.unminimize(kLabel);
        (void)windows.show(kLabel);
        (void)windows.set_focus(kLabel);
        return;
    }
    // The label literal must stay equal to kLabel, or the exists test above would never find this
    // window.
    if (auto created = windows.create(window("save-article", "save-article", "保存文章", 680, 720)); !created) {
        const std::string line = "打开保存文章窗口失败: " + created.error();
        // A creation failure goes to log when one is given, otherwise to standard error; the
        // caller is never told of it.
        if (log) {
            log(line);
        } else {
            log_line(line);
        }
    }
}

}  // namespace qv::app
