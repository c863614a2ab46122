// The content, editor, style and image-hosting commands as the dispatcher runs them, against a
// scripted daemon on loopback: what they send, what they answer and every failure text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/article.hpp"
#include "commands/article_pictures.hpp"
#include "commands/command_table.hpp"
#include "commands/editor.hpp"
#include "commands/editor_style.hpp"
#include "commands/image_hosting.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "standin/harness.hpp"
#include "media/image.hpp"
#include "text/base64.hpp"
#include "text/percent.hpp"

using qv::test::Reply;
using qv::test::ScriptedServer;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The error every daemon command gives while `state_` holds no daemon port; each test shows it by
// calling before `connect()`.
const std::string kNotRunning = "quorvane_server进程未启动，请按下方提示操作";

// The image-hosting record of defaults with `provider`, as written.
std::string default_hosting(const std::string& provider) {
    // Builds the serialized default record key by key, so tests compare whole texts and a change
    // of key order or of any default fails. Only the provider varies between calls.
    return R"({"enabled":false,"provider":")" + provider + R"(",)" +
           R"("github":{"owner":"","repo":"","branch":"main","path_prefix":"","custom_domain":"",)"
           R"("use_jsdelivr":false,"token_configured":false},)"
           R"("s3":{"endpoint":"","region":"","bucket":"","path_prefix":"","custom_domain":"",)"
           R"("force_path_style":false,"access_key_configured":false,"secret_configured":false},)"
           R"("smms":{"token_configured":false},"picgo":{"base_url":"http://127.0.0.1:36677"}})";
}

// Wraps a data part in a success envelope with code 0. Pass "" for an envelope with no data key,
// or a text starting with a comma such as `,"data":null`.
Reply envelope(const std::string& data_part) {
    return Reply(200).body(R"({"code":0,"msg":"ok")" + data_part + "}");
}

class ContentCommands : public ::testing::Test {
  protected:
    // HOME points at the temporary folder, so every path the commands build under the home, such
    // as `.Quorvane`, lands inside it.
    ContentCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        ::setenv("HOME", home_.path().c_str(), 1);  // each test runs in its own process
        // A search path without ffmpeg: video covers here stay empty unless a test gives one.
        qv::app::install_article_commands(registry_, {.search_path = home_.path().string()});
        // All four installs share `registry_`. A later install of the same commands takes effect
        // over the earlier one, which the video cover test relies on when it installs again with
        // another search path.
        qv::app::install_editor_commands(registry_);
        qv::app::install_editor_style_commands(registry_);
        qv::app::install_image_hosting_commands(registry_);
    }

    // The result as JSON, or the error's display text.
    std::expected<json, std::string> call(const char* name, const std::string& args) {
        // `invoke` takes the table's descriptor and the raw argument text. Its error is a
        // JSON-encoded string, so it is parsed back to plain text before being returned.
        auto r = registry_.invoke(*qv::app::find_command(name), args, state_);
        if (!r) return std::unexpected(json::parse(r.error()).get<std::string>());
        // The result arrives as text and is parsed back into JSON for comparison.
        return r->parse();
    }
    // The result's text as the page receives it.
    std::string text_of(const char* name, const std::string& args) {
        auto r = registry_.invoke(*qv::app::find_command(name), args, state_);
        // Returns the exact text, so key order can be compared. An error gets a prefix so that it
        // can never equal an expected result.
        return r ? r->str() : "error: " + r.error();
    }
    std::string error_of(const char* name, const std::string& args) {
        auto r = call(name, args);
        // Inverts `call` for failure tests: a success becomes a "no error:" text that matches no
        // expected error.
        return r ? "no error: " + r->dump() : r.error();
    }

    void connect() {
        // Sets the scripted server's port and the token "tok" in the state. Until this runs,
        // daemon commands fail with `kNotRunning`.
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = server_.port();
            d.token = "tok";
        });
    }
    // Returns an empty request when none arrived, so the test fails on its expectations instead of
    // indexing an empty vector.
    qv::test::RecordedRequest only_request() {
        auto reqs = server_.requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? qv::test::RecordedRequest{} : reqs[0];
    }

    // `home_` is declared first, so the temporary folder exists before the constructor sets HOME
    // and installs commands that search it.
    qv::test::TempDir home_;
    ScriptedServer server_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

TEST_F(ContentCommands, ArticleListQueryAndPage) {
    connect();
    struct Case {
        const char* params;
        const char* target;
        std::uint64_t page, page_size;
    };
    // Only the page fields given are sent, in the order current, size, type, status, and
    // `simple=true` always comes last. Missing fields default to page 1 and size 20 in the result.
    // The reply's own pager size 10 and current 9 are ignored, and only its total of 57 is used.
    const Case cases[] = {
        {R"({"page":{}})", "/article/list?simple=true", 1, 20},
        {R"({"page":{"current":3}})", "/article/list?current=3&simple=true", 3, 20},
        {R"({"page":{"current":2,"size":15},"status":0})", "/article/list?current=2&size=15&status=0&simple=true", 2, 15},
        {R"({"page":{"size":5},"type":3,"status":-2})", "/article/list?size=5&type=3&status=-2&simple=true", 1, 5},
    };
    for (const Case& c : cases) {
        // Each case queues one reply. The item's cover is taken from the first entry of
        // `publish_data.files`.
        server_.add(envelope(R"(,"data":{"list":[{"id":1,"publish_type":2,"publish_data":{"files":["a.png"]}}],)"
                             R"("pager":{"total":57,"size":10,"current":9}})"));
        auto got = call("get_article_list", std::string(R"({"params":)") + c.params + "}");
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ((*got)["total"], 57);
        EXPECT_EQ((*got)["page"], c.page) << c.params;
        EXPECT_EQ((*got)["page_size"], c.page_size) << c.params;
        EXPECT_EQ((*got)["list"][0]["cover"], "a.png");
        EXPECT_EQ(server_.requests().back().target, c.target);
        // The token is sent as the whole Authorization value, with no scheme in front.
        EXPECT_EQ(server_.requests().back().header("Authorization"), "tok");
    }
    // A reply without a pager gives a total of 0 but keeps its list.
    server_.add(envelope(R"(,"data":{"list":[{"id":4}]})"));
    auto no_pager = call("get_article_list", R"({"params":{"page":{}}})");
    ASSERT_TRUE(no_pager.has_value());
    EXPECT_EQ((*no_pager)["total"], 0);
    EXPECT_EQ((*no_pager)["list"].size(), 1u);

    // A type of 300 and params without `page` both fail the argument checks. The unchanged request
    // count shows neither reached the server, and each error names `params`.
    const std::size_t sent = server_.requests().size();
    EXPECT_NE(error_of("get_article_list", R"({"params":{"page":{},"type":300}})").find("params"), std::string::npos);
    EXPECT_NE(error_of("get_article_list", R"({"params":{}})").find("params"), std::string::npos);
    EXPECT_EQ(server_.requests().size(), sent);
}

// `text_of` compares exact texts: keys follow the record's declared order rather than the reply's,
// and absent fields appear as null.
TEST_F(ContentCommands, ResultsReachThePageInTheirRecordsKeyOrder) {
    connect();
    server_.add(envelope(R"(,"data":{"pager":{"total":3},"list":[{"updated_at":"u","publish_type":2,"id":1,)"
                         R"("publish_data":{"title":"p","files":["a.png"]}}]})"));
    EXPECT_EQ(text_of("get_article_list", R"({"params":{"page":{"current":2}}})"),
              R"({"list":[{"id":1,"title":"p","desc":null,"cover":"a.png","status":null,"publish_status":null,)"
              R"("publish_type":2,"created_at":null,"updated_at":"u"}],"total":3,"page":2,"page_size":20})");
    // `publish_data` is rebuilt with null for missing keys, in the order title, desc, files,
    // thumb, markdown.
    server_.add(envelope(R"(,"data":{"status":1,"publish_data":{"markdown":"m","title":"t"},"id":4})"));
    EXPECT_EQ(text_of("get_article", R"({"id":4})"),
              R"({"id":4,"publish_type":null,"status":1,"publish_data":{"title":"t","desc":null,"files":null,)"
              R"("thumb":null,"markdown":"m"}})");
    // Null data yields the full default record with `github` as provider.
    server_.add(envelope(R"(,"data":null)"));
    EXPECT_EQ(text_of("get_image_hosting_config", "{}"),
              default_hosting("github"));
    // Keys are reordered to id, user_id, custom_css, and the missing `user_id` becomes null.
    server_.add(envelope(R"(,"data":{"custom_css":"p{}","id":7})"));
    EXPECT_EQ(text_of("get_editor_style_config", "{}"), R"({"id":7,"user_id":null,"custom_css":"p{}"})");
}

TEST_F(ContentCommands, LibraryFailures) {
    // Before `connect()`, both commands fail without sending anything.
    EXPECT_EQ(error_of("get_article_list", R"({"params":{"page":{}}})"), kNotRunning);
    EXPECT_EQ(error_of("get_article", R"({"id":1})"), kNotRunning);
    connect();
    // An envelope without data gives the list command its own empty-data text rather than a parse
    // failure.
    server_.add(envelope(""));
    EXPECT_EQ(error_of("get_article_list", R"({"params":{"page":{}}})"), "文章列表数据为空");
    // A null list fails parsing. Only the parse-failure prefix is pinned, since the parser's
    // detail follows it.
    server_.add(envelope(R"(,"data":{"list":null})"));
    EXPECT_TRUE(error_of("get_article_list", R"({"params":{"page":{}}})").starts_with("响应解析失败: "));
    // A nonzero code in the body fails with the reply's msg, even though data is present and well
    // formed.
    server_.add(Reply(200).body(R"({"code":500,"msg":"数据库忙","data":{"list":[]}})"));
    EXPECT_EQ(error_of("get_article_list", R"({"params":{"page":{}}})"), "数据库忙");
    // A body that is not JSON gives the same prefix as a null list.
    server_.add(Reply(200).body("<html>"));
    EXPECT_TRUE(error_of("get_article", R"({"id":1})").starts_with("响应解析失败: "));
    // A connection closed before any response head gives the request-failure prefix instead.
    server_.add(Reply::close_before_head());
    EXPECT_TRUE(error_of("delete_article", R"({"id":1})").starts_with("请求失败: "));
}

TEST_F(ContentCommands, GetAndDeleteArticle) {
    connect();
    // With no data, `get_article` returns four null keys instead of failing, and id 0 still goes
    // into the path.
    server_.add(envelope(""));
    auto empty = call("get_article", R"({"id":0})");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, json({{"id", nullptr}, {"publish_type", nullptr}, {"status", nullptr}, {"publish_data", nullptr}}));
    EXPECT_EQ(server_.requests().back().target, "/article/get/0");

    server_.add(envelope(R"(,"data":{"id":9,"publish_type":1,"publish_data":{"markdown":"# x","content":"<h1>"}})"));
    auto item = call("get_article", R"({"id":9})");
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ((*item)["publish_data"]["markdown"], "# x");
    // The returned `publish_data` keeps `markdown` but drops `content`.
    EXPECT_FALSE((*item)["publish_data"].contains("content"));

    // `delete_article` ignores what data holds: missing, null or an object all give a null result.
    // Each call is a DELETE with the id in the path.
    for (const char* data : {"", R"(,"data":null)", R"(,"data":{"x":1})"}) {
        server_.add(envelope(data));
        auto gone = call("delete_article", R"({"id":12})");
        ASSERT_TRUE(gone.has_value()) << gone.error();
        EXPECT_TRUE(gone->is_null());
        EXPECT_EQ(server_.requests().back().method, "DELETE");
        EXPECT_EQ(server_.requests().back().target, "/article/delete/12");
    }
    // A code of 404 in the body of an HTTP 200 reply fails with its msg.
    server_.add(Reply(200).body(R"({"code":404,"msg":"文章不存在"})"));
    EXPECT_EQ(error_of("delete_article", R"({"id":12})"), "文章不存在");
}

TEST_F(ContentCommands, CreateAndUpdateBodies) {
    connect();
    struct Case {
        const char* command;
        const char* args;
        const char* target;
        const char* body;
    };
    // Create bodies echo the arguments as given, and a thumb path that does not exist passes
    // unchanged. `update_article` moves the id into the path and adds autoThumb, syncDraft and
    // headless as false. `create_article` turns a missing or null title into an empty one and
    // keeps surrounding spaces.
    const Case cases[] = {
        {"create_graph_text", R"({"title":"t","desc":"d","files":["/a.png","/b.png"],"thumb":[]})", "/article/graphText",
         R"({"title":"t","desc":"d","files":["/a.png","/b.png"],"thumb":[]})"},
        {"create_video", R"({"title":"t","desc":"","files":["/v.mp4"],"thumb":["/nowhere.png"]})", "/article/video",
         R"({"title":"t","desc":"","files":["/v.mp4"],"thumb":["/nowhere.png"]})"},
        {"create_video", R"({"title":"t","desc":"","files":["/v.flv"],"thumb":[]})", "/article/video",
         R"({"title":"t","desc":"","files":["/v.flv"],"thumb":[]})"},
        {"update_article", R"({"id":0,"title":"t","desc":"d","files":[],"thumb":[]})", "/article/update/0",
         R"({"title":"t","desc":"d","files":[],"thumb":[],"autoThumb":false,"syncDraft":false,"headless":false})"},
        {"create_article", "{}", "/article/create", R"({"title":""})"},
        {"create_article", R"({"title":null})", "/article/create", R"({"title":""})"},
        {"create_article", R"({"title":" 标题 "})", "/article/create", R"({"title":" 标题 "})"},
    };
    for (const Case& c : cases) {
        // The reply carries an id, but every create and update returns null to the page.
        server_.add(envelope(R"(,"data":{"id":77})"));
        auto got = call(c.command, c.args);
        ASSERT_TRUE(got.has_value()) << c.command << ": " << got.error();
        EXPECT_TRUE(got->is_null());
        const auto req = server_.requests().back();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.body, c.body) << c.command << " " << c.args;
    }
    server_.add(Reply(200).body(R"({"code":500,"msg":"保存失败"})"));
    EXPECT_EQ(error_of("create_graph_text", R"({"title":"t","desc":"d","files":[],"thumb":[]})"), "保存失败");
}

TEST_F(ContentCommands, VideoCoverIsTakenOnlyWithARunningDaemon) {
    // Each test has its own home, so the bin folder and the calls log start absent.
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    const fs::path calls = home_.path() / "calls";
    // A shell script named ffmpeg appends a line to `calls` each time it runs and prints FRAME.
    // The file's existence therefore tells whether it was run.
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho run >> '" << calls.string() << "'\nprintf FRAME\n";
    // Gives the owner execute permission, so the script can be run as ffmpeg.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    // Installs the article commands again, this time searching `bin`, so `create_video` now finds
    // the script.
    qv::app::install_article_commands(registry_, {.search_path = bin.string()});
    // The upper-case extension `.MP4` still counts as a video.
    const fs::path video = home_.path() / "v.MP4";
    std::ofstream(video) << "x";
    const std::string args = R"({"title":"t","desc":"","files":[")" + video.string() + R"("],"thumb":[]})";

    // Without a daemon the command fails before any cover is taken; the absent calls file shows
    // ffmpeg never ran.
    EXPECT_EQ(error_of("create_video", args), kNotRunning);
    EXPECT_FALSE(fs::exists(calls));

    connect();
    server_.add(envelope(""));
    ASSERT_TRUE(call("create_video", args).has_value());
    const json body = json::parse(server_.requests().back().body);
    ASSERT_EQ(body["thumb"].size(), 1u);
    const fs::path cover = body["thumb"][0].get<std::string>();
    // The cover is written under `.Quorvane/thumb-video` in the home as a `.png`, and its path
    // becomes the only thumb entry.
    EXPECT_EQ(cover.parent_path(), home_.path() / ".Quorvane" / "thumb-video");
    EXPECT_EQ(cover.extension(), ".png");
}

TEST_F(ContentCommands, TwoStepSaveSlotsAndRoutes) {
    // `prepare_save_article` keeps the markdown in `pending_save_markdown` before it fails for
    // lack of a daemon.
    EXPECT_EQ(error_of("prepare_save_article",
                       R"({"title":"t","desc":"","files":[],"content":"<p>","markdown":"# kept"})"),
              kNotRunning);
    // `copy()` reads the guarded value without taking it, so the check leaves the state unchanged.
    EXPECT_EQ(state_.pending_save_markdown.copy(), std::optional<std::string>("# kept"));
    // Nothing pending: null, and the kept Markdown is dropped as well.
    ASSERT_TRUE(call("get_pending_save_data", "{}")->is_null());
    EXPECT_FALSE(state_.pending_save_markdown.copy().has_value());

    connect();
    // The reply's data is ignored and the result is null.
    server_.add(envelope(R"(,"data":{"ignored":true})"));
    ASSERT_TRUE(call("prepare_save_article", R"({"tempId":null,"title":"t","desc":"","files":["https://cdn.example/a.png","a.png"],"content":"<p>","markdown":"# m"})")
                    ->is_null());
    EXPECT_EQ(server_.requests().back().target, "/article/save");
    // The bare relative name `a.png` is dropped from files while the https address stays. A null
    // tempId is left out of the body entirely.
    EXPECT_EQ(server_.requests().back().body, R"({"title":"t","desc":"","files":["https://cdn.example/a.png"],"content":"<p>","markdown":"# m"})");
    server_.add(envelope(""));
    ASSERT_TRUE(call("prepare_save_article", R"({"tempId":7,"title":"t","desc":"","files":[],"content":"","markdown":"# m2"})")
                    .has_value());
    // A numeric tempId is written first in the body.
    EXPECT_TRUE(server_.requests().back().body.starts_with(R"({"tempId":7,)"));

    // Sets event data holding its own old markdown, as if it had arrived from the daemon.
    state_.pending_save_data.with([](auto& s) {
        s = json::parse(R"({"tempID":-1,"title":"t","desc":"","files":[],"autoThumb":true,"thumb":null,"markdown":"old"})");
    });
    auto pending = call("get_pending_save_data", "{}");
    ASSERT_TRUE(pending.has_value());
    // The markdown kept by the last prepare (`# m2`) replaces the record's own, and other keys
    // such as `tempID` stay. Both pending values are taken by this read, so the next read gives
    // null.
    EXPECT_EQ((*pending)["markdown"], "# m2");
    EXPECT_EQ((*pending)["tempID"], -1);
    EXPECT_TRUE(call("get_pending_save_data", "{}")->is_null());

    // Event data that was not JSON stays a string; an object without kept Markdown keeps its own.
    state_.pending_save_data.with([](auto& s) { s = json("raw text"); });
    state_.pending_save_markdown.with([](auto& s) { s = "# unused"; });
    // A string is returned as it is, and the kept markdown is cleared even though it was not used.
    EXPECT_EQ(*call("get_pending_save_data", "{}"), json("raw text"));
    EXPECT_FALSE(state_.pending_save_markdown.copy().has_value());
    state_.pending_save_data.with([](auto& s) { s = json({{"markdown", "daemon's"}}); });
    // With nothing kept, the object's own markdown is returned.
    EXPECT_EQ(*call("get_pending_save_data", "{}"), json({{"markdown", "daemon's"}}));

    // A tempId of -1 creates; any other value, 0 included, updates that id. The body renames
    // `tempId` to `tempID` and passes `autoThumb` and `thumb` on unchanged.
    for (auto [id, target] : {std::pair{-1, "/article/create"}, {0, "/article/update/0"}, {42, "/article/update/42"}}) {
        server_.add(envelope(R"(,"data":{"id":1})"));
        auto saved = call("save_article", R"({"tempId":)" + std::to_string(id) +
                                              R"(,"title":"t","desc":"d","files":[],"autoThumb":true,"thumb":["https://cdn.example/c.png"]})");
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_TRUE(saved->is_null());
        EXPECT_EQ(server_.requests().back().target, target);
        EXPECT_EQ(server_.requests().back().body, R"({"tempID":)" + std::to_string(id) +
                                                      R"(,"title":"t","desc":"d","files":[],"autoThumb":true,"thumb":["https://cdn.example/c.png"]})");
    }
}

TEST_F(ContentCommands, SaveArticleWritesItsThreeLines) {
    ::testing::internal::CaptureStderr();
    // This first call fails before any request and logs nothing, since the captured text begins
    // with the later update's request line.
    EXPECT_EQ(error_of("save_article", R"({"tempId":-1,"title":"t","desc":"","files":[],"autoThumb":false,"thumb":[]})"),
              kNotRunning);
    connect();
    server_.add(envelope(R"(,"data":{"id":3})"));
    ASSERT_TRUE(call("save_article", R"({"tempId":5,"title":"a\"b","desc":"","files":["https://cdn.example/f.png"],"autoThumb":false,"thumb":[]})")
                    .has_value());
    server_.add(Reply(200).body(R"({"code":500,"msg":"写库失败"})"));
    EXPECT_EQ(error_of("save_article", R"({"tempId":-1,"title":"t","desc":"","files":[],"autoThumb":false,"thumb":[]})"),
              "写库失败");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Each save logs its target and the body with snake_case field names and quoted, escaped
    // strings. It then logs either the reply data wrapped in `Some(...)` or the failure msg. The
    // whole text is compared, so any change of format fails.
    EXPECT_EQ(log,
              "[save_article] /article/update/5 请求: SaveBody { temp_id: 5, title: \"a\\\"b\", desc: \"\", files: "
              "[\"https://cdn.example/f.png\"], auto_thumb: false, thumb: [] }\n"
              "[save_article] 成功: Some({\"id\":3})\n"
              "[save_article] /article/create 请求: SaveBody { temp_id: -1, title: \"t\", desc: \"\", files: [], "
              "auto_thumb: false, thumb: [] }\n"
              "[save_article] 失败: 写库失败\n");
}

TEST_F(ContentCommands, ImageUploadsSendOnePart) {
    // Ten bytes with a PNG signature, an embedded NUL and `0xff`, so the multipart body must carry
    // raw binary unaltered.
    const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
    const std::string payload = qv::text::base64_encode(png);
    // The extension is checked before the daemon: `.Png` passes and reaches `kNotRunning`, while
    // `bmp` is refused even without a daemon.
    EXPECT_EQ(error_of("upload_image_bytes_to_daemon", R"({"data":")" + payload + R"(","ext":".Png"})"), kNotRunning);
    EXPECT_EQ(error_of("upload_image_bytes_to_daemon", R"({"data":")" + payload + R"(","ext":"bmp"})"),
              "参数无效: 不支持的图片格式，仅支持：png, jpg, jpeg, gif, webp, svg");
    // Empty data is refused before the extension is looked at, so the empty-data text wins over
    // `bmp`.
    EXPECT_EQ(error_of("upload_image_bytes_to_daemon", R"({"data":"","ext":"bmp"})"), "参数无效: 图片数据为空");
    const fs::path missing = home_.path() / "gone.jpg";
    // The file's existence is checked before anything else here and reported with its full path.
    EXPECT_EQ(error_of("upload_image_to_daemon", R"({"sourcePath":")" + missing.string() + R"("})"),
              "文件未找到: " + missing.string());
    // A path with no extension is refused by format; the missing file is not reported because the
    // format check comes first.
    EXPECT_EQ(error_of("upload_image_to_daemon", R"({"sourcePath":"/x/noext"})"),
              "参数无效: 不支持的图片格式，仅支持：png, jpg, jpeg, gif, webp, svg");

    connect();
    server_.add(envelope(R"(,"data":"http://127.0.0.1:8910/pix/a.png")"));
    // The extension is trimmed and lower-cased: " .Png" yields a file name ending in `.png`.
    auto url = call("upload_image_bytes_to_daemon", R"({"data":")" + payload + R"(","ext":" .Png"})");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, json("http://127.0.0.1:8910/pix/a.png"));
    auto req = server_.requests().back();
    EXPECT_EQ(req.target, "/pix/upload");
    const std::string type = req.header("Content-Type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // The boundary is read from the header, so the exact body can be rebuilt around it.
    const std::string boundary = type.substr(type.find('=') + 1);
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"paste-";
    ASSERT_TRUE(req.body.starts_with(head)) << req.body;
    // The generated name is `paste-` followed by 36 characters, the length of a hyphenated UUID
    // text. The body must be exactly one file part, with no Content-Type line inside it.
    const std::string uuid = req.body.substr(head.size(), 36);
    EXPECT_EQ(req.body, head + uuid + ".png\"\r\n\r\n" + png + "\r\n--" + boundary + "--\r\n");

    const fs::path shot = home_.path() / "shot.JPG";
    std::ofstream(shot, std::ios::binary) << png;
    server_.add(envelope(R"(,"data":"http://127.0.0.1:8910/pix/b.jpg")"));
    ASSERT_TRUE(call("upload_image_to_daemon", R"({"sourcePath":")" + shot.string() + R"("})").has_value());
    req = server_.requests().back();
    // Uploading from a path uses the file's own name, case included.
    EXPECT_NE(req.body.find("name=\"file\"; filename=\"shot.JPG\"\r\n\r\n" + png + "\r\n"), std::string::npos);
    // No part carries a Content-Type line.
    EXPECT_EQ(req.body.find("Content-Type"), std::string::npos);

    server_.add(envelope(R"(,"data":null)"));
    // Null data in the reply is an error here, not a null result.
    EXPECT_EQ(error_of("upload_image_to_daemon", R"({"sourcePath":")" + shot.string() + R"("})"), "daemon 未返回图片地址");
    server_.add(Reply(200).body(R"({"code":500,"msg":"图床上传失败"})"));
    EXPECT_EQ(error_of("upload_image_bytes_to_daemon", R"({"data":")" + payload + R"(","ext":"gif"})"), "图床上传失败");
}

TEST_F(ContentCommands, LocalImagesAndDataUrls) {
    const std::string bytes = "imagebytes";
    const std::string payload = qv::text::base64_encode(bytes);
    const fs::path assets = home_.path() / ".Quorvane" / "editor-assets";
    // The extension is trimmed and lower-cased, and `jpeg` stays `jpeg`. An extension it does not
    // store, or none at all, becomes `.png`. Every file gets a 36-character stem in the
    // editor-assets folder.
    for (auto [ext, stored] : {std::pair{" .JPEG", ".jpeg"}, {"bmp", ".png"}, {"", ".png"}}) {
        auto path = call("save_image_bytes", R"({"data":")" + payload + R"(","ext":")" + ext + R"("})");
        ASSERT_TRUE(path.has_value()) << path.error();
        const fs::path p = path->get<std::string>();
        EXPECT_EQ(p.parent_path(), assets);
        EXPECT_EQ(p.extension(), stored);
        EXPECT_EQ(p.stem().string().size(), 36u);
        std::ifstream in(p, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    }
    // A base64 text whose length is not a multiple of four is refused rather than decoded
    // leniently.
    EXPECT_EQ(error_of("save_image_bytes", R"({"data":"aGk","ext":"png"})"), "参数无效: 图片数据无效（base64 解码失败）");

    const fs::path scan = home_.path() / "scan.tiff";
    std::ofstream(scan) << "tiff";
    // A tiff source is copied under a `.png` name as well.
    auto copy = call("save_image", R"({"sourcePath":")" + scan.string() + R"("})");
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(fs::path(copy->get<std::string>()).extension(), ".png");
    // The assets folder is removed so the next call must create it again.
    fs::remove_all(assets);
    const fs::path gone = home_.path() / "gone.png";
    EXPECT_EQ(error_of("save_image", R"({"sourcePath":")" + gone.string() + R"("})"), "文件未找到: " + gone.string());
    EXPECT_TRUE(fs::is_directory(assets));  // made before the source was read

    std::ofstream(home_.path() / "a.PNG") << "P";
    std::ofstream(home_.path() / "a.svg") << "S";
    std::ofstream(home_.path() / "empty.gif");
    std::ofstream(home_.path() / "noext") << "N";
    // The media type follows the lower-cased extension. `svg` and a missing extension fall back to
    // `image/jpeg`, and an empty file gives an empty payload after the comma.
    const std::pair<const char*, const char*> urls[] = {
        {"a.PNG", "data:image/png;base64,UA=="}, {"a.svg", "data:image/jpeg;base64,Uw=="},
        {"empty.gif", "data:image/gif;base64,"}, {"noext", "data:image/jpeg;base64,Tg=="}};
    for (auto [name, url] : urls) {
        auto got = call("read_file_base64", R"({"path":")" + (home_.path() / name).string() + R"("})");
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, json(url)) << name;
    }
    EXPECT_TRUE(error_of("read_file_base64", R"({"path":")" + gone.string() + R"("})").starts_with("读取文件失败: "));
    // An export reads whatever path an article names: a file past the bound, and one without an end,
    // are refused without being read whole.
    const fs::path big = home_.path() / "big.png";
    // The comma expression creates the empty file before `resize_file` extends it to one byte past
    // 64 MiB.
    fs::resize_file((std::ofstream(big), big), 64 * 1024 * 1024 + 1);
    // `/dev/zero` never ends, so its refusal can only come from a read stopped at the bound.
    for (const fs::path& endless : {big, fs::path("/dev/zero")}) {
        EXPECT_EQ(error_of("read_file_base64", json({{"path", endless.string()}}).dump()), "读取文件失败: 文件超过 64MB")
            << endless;
    }
}

// An exported article's pictures the daemon stored: read by their name on its current port, typed
// by the reply, bounded in size.
TEST_F(ContentCommands, DaemonFilesAreReadAsDataAddresses) {
    auto read = [&](const std::string& address) { return call("read_article_picture", json({{"address", address}}).dump()); };
    auto refused = [&](const std::string& address) {
        auto r = read(address);
        return r ? "no error: " + r->dump() : r.error();
    };
    // Even an address naming another port fails with `kNotRunning` before `connect()`: a daemon
    // port must be known first.
    EXPECT_EQ(refused("http://127.0.0.1:1/files/a.png"), kNotRunning);
    connect();
    std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
    server_.add(Reply(200).header("Content-Type", "image/png").body(png));
    // The port 1 in the address is ignored, and the request goes to the daemon's port from
    // `state_`. The percent-encoding in the path is sent as written.
    EXPECT_EQ(*read("http://127.0.0.1:1/files/a%20b.png"), json("data:image/png;base64," + qv::text::base64_encode(png)));
    EXPECT_EQ(only_request().target, "/files/a%20b.png");
    // A reply without an image type takes the one its name gives.
    server_.add(Reply(200).header("Content-Type", "application/octet-stream").body("<svg/>"));
    // `application/octet-stream` is not an image type, so the upper-case `.SVG` name gives
    // `image/svg+xml`.
    EXPECT_EQ(*read("http://127.0.0.1:2/files/d.SVG"), json("data:image/svg+xml;base64,PHN2Zy8+"));
    server_.add(Reply(404, "Not Found"));
    // A non-200 status fails with its code and reason phrase.
    EXPECT_EQ(refused("http://127.0.0.1:2/files/gone.png"), "读取文件失败: HTTP 404 Not Found");
    // Over the bound the transfer ends without reading the rest.
    server_.add(Reply(200).header("Content-Type", "image/png").body(std::string(64 * 1024 * 1024 + 1, 'x')));
    EXPECT_EQ(refused("http://127.0.0.1:2/files/big.png"), "读取文件失败: 文件超过 64MB");
    // No length declared and a body that breaks off well past the bound: only a read stopped at the
    // bound sees the size; one that read on would meet the broken end.
    Reply unsized(200);
    for (int mib = 0; mib < 80; ++mib) unsized.chunk(std::string(1024 * 1024, 'x'));
    unsized.close();
    server_.add(std::move(unsized));
    EXPECT_EQ(refused("http://127.0.0.1:2/files/endless.png"), "读取文件失败: 文件超过 64MB");
}

// A daemon picture whose reply stops coming ends at the read's time limit instead of holding the
// export for good.
TEST_F(ContentCommands, AStalledDaemonPictureEndsWithinItsLimit) {
    connect();
    // The reply sends its head and four body bytes, then stalls.
    server_.add(Reply(200).header("Content-Type", "image/png").chunk("\x89PNG").stall());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(error_of("read_article_picture", R"({"address":"http://127.0.0.1:1/files/slow.png"})").starts_with("请求失败: "));
    // The 60-second bound only shows that the read ends; it does not pin the read's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Lets the server stop holding the stalled reply before the fixture is destroyed.
    server_.release();
}

// What an imported article may name and must not get: every address below reads nothing, sends
// nothing to the daemon and changes no file, through the reader of the exports and through saving.
TEST_F(ContentCommands, AnArticlesAddressesReadOnlyItsPictures) {
    const fs::path home = home_.path();
    // Sixteen bytes that begin like a PNG file, written below both under a picture's name and
    // inside a hidden folder.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    auto write = [](const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    };
    write(home / "Pictures" / "ok.png", png);
    write(home / ".ssh" / "id_rsa", "PRIVATE KEY");
    write(home / ".ssh" / "id_rsa.png", png);  // a picture's name and bytes, in a hidden folder
    write(home / ".bashrc", "original");
    // A named pipe with a picture's name; opening it for reading would block with no writer.
    ASSERT_EQ(::mkfifo((home / "Pictures" / "pipe.png").c_str(), 0600), 0);
    // Links from the Pictures folder to the hidden picture, the process environment and an endless
    // device, each under a `.png` name.
    fs::create_symlink(home / ".ssh" / "id_rsa.png", home / "Pictures" / "hidden.png");
    fs::create_symlink("/proc/self/environ", home / "Pictures" / "environ.png");
    fs::create_symlink("/dev/zero", home / "Pictures" / "zero.png");
    const std::string key = (home / ".ssh" / "id_rsa").string();
    const std::string bashrc = (home / ".bashrc").string();
    // The addresses include dot segments in plain and percent-encoded form, queries, fragments,
    // backslashes, and another route at the daemon's real port. They also cover a doubled slash,
    // loopback by name and numeric forms, user-info before the host, and the key by path and by
    // file and asset URLs. The pipe, the links, a climb through `..`, devices, a relative name and
    // an upload marker complete the set.
    const std::vector<std::string> hostile = {
        "http://127.0.0.1:1/files/../proxy/export?path=" + bashrc,
        "http://127.0.0.1:1/files/%2e%2e/imageHost/config",
        "http://127.0.0.1:1/files/.%2E/webhook/config",
        "http://127.0.0.1:1/files/..%2fwebhook%2fconfig",
        "http://127.0.0.1:1/files/../sse/listen",
        "http://127.0.0.1:1/files/a.png?v=1",
        "http://127.0.0.1:1/files/a.png#top",
        "http://127.0.0.1:1/files/%2e",
        "http://127.0.0.1:1/files/a\\b.png",
        "http://127.0.0.1:" + std::to_string(server_.port()) + "/imageHost/config",
        "http://127.0.0.1:1//files/a.png",
        "http://localhost:1/files/a.png",
        // This machine by other spellings: the daemon, handed them, would fetch them itself.
        "http://2130706433/a.png",
        "http://0x7f.1/a.png",
        "http://[::ffff:127.0.0.1]:1/a.png",
        "https://app.localhost/a.png",
        "http://cdn.example@127.0.0.1/a.png",
        key,
        "file://" + key,
        "file://localhost" + key,
        "asset://localhost/" + qv::text::percent_encode(key),
        "https://asset.localhost/" + qv::text::percent_encode(key),
        (home / "Pictures" / "pipe.png").string(),
        (home / "Pictures" / "hidden.png").string(),
        (home / "Pictures" / "environ.png").string(),
        (home / "Pictures" / "zero.png").string(),
        (home / "Pictures" / ".." / ".ssh" / "id_rsa.png").string(),
        "/dev/zero",
        "/proc/self/environ",
        "a.png",
        "uploading:1",
    };
    // Another host's picture and a data address are the page's to show, never read here.
    const std::vector<std::string> elsewhere = {"https://cdn.example/a.png", "data:image/png;base64,AA=="};
    connect();
    // Every one fails with the read-failure prefix.
    for (const std::string& address : hostile) {
        EXPECT_TRUE(error_of("read_article_picture", json({{"address", address}}).dump()).starts_with("读取文件失败"))
            << address;
    }
    // Another host's picture stays as written; a data address is never the application's to read.
    EXPECT_EQ(*call("read_article_picture", json({{"address", elsewhere[0]}}).dump()), json(nullptr));
    EXPECT_TRUE(error_of("read_article_picture", json({{"address", elsewhere[1]}}).dump()).starts_with("读取文件失败"));
    // No address above reached the scripted server, not even the one naming its own port.
    EXPECT_TRUE(server_.requests().empty());

    // Saving hands the daemon the pictures it may read (and a cover among them) and none of the others.
    qv::test::StandIn standin;
    // From here the state points at the StandIn's port and token, so the upload, the reads, the
    // save and the reads after it all go there.
    state_.server_data.with([&](qv::app::ServerData& d) {
        d.port = standin.port();
        d.token = standin.token();
    });
    // The upload yields a daemon picture address to use as an accepted source below.
    auto uploaded = call("upload_image_bytes_to_daemon", json({{"data", qv::text::base64_encode(png)}, {"ext", "png"}}).dump());
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    const std::string daemon_picture = uploaded->get<std::string>();
    std::vector<std::string> sendable = {daemon_picture, (home / "Pictures" / "ok.png").string()};
    sendable.insert(sendable.end(), elsewhere.begin(), elsewhere.end());
    // The daemon's address of an earlier run, at a port it no longer has.
    const std::string earlier = "http://127.0.0.1:1" + daemon_picture.substr(daemon_picture.find("/files/"));
    // Four accepted forms read back the same bytes: the daemon's address at its current port and
    // at a stale one, the plain path, and a file URL with a percent-encoded path.
    for (const std::string& legit : {daemon_picture, earlier, (home / "Pictures" / "ok.png").string(),
                                     "file://" + qv::text::percent_encode((home / "Pictures" / "ok.png").string())}) {
        auto got = call("read_article_picture", json({{"address", legit}}).dump());
        ASSERT_TRUE(got.has_value()) << legit << ": " << got.error();
        EXPECT_EQ(*got, json("data:image/png;base64," + qv::text::base64_encode(png))) << legit;
    }
    // Every refused address goes in first, then the sendable ones, so the expected list keeps
    // their relative order.
    json files = json::array();
    for (const auto& a : hostile) files.push_back(a);
    for (const auto& a : sendable) files.push_back(a);
    // A daemon picture named at another port is sent at the daemon's own: that port may be another service's.
    files.push_back(earlier);
    // The earlier-port address is expected back as `daemon_picture`, rewritten to the daemon's
    // port.
    sendable.push_back(daemon_picture);
    // Of the thumb entries only the daemon picture survives; the key and the link to the hidden
    // picture are dropped.
    json thumb = {key, (home / "Pictures" / "hidden.png").string(), daemon_picture};
    auto saved = call("save_article", json({{"tempId", -1}, {"title", "t"}, {"desc", ""}, {"files", files},
                                            {"autoThumb", true}, {"thumb", thumb}}).dump());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    auto list = call("get_article_list", R"({"params":{"page":{}}})");
    ASSERT_TRUE(list.has_value()) << list.error();
    // The saved article is read back through the first id in the list.
    auto detail = call("get_article", json({{"id", (*list)["list"][0]["id"]}}).dump());
    ASSERT_TRUE(detail.has_value()) << detail.error();
    EXPECT_EQ((*detail)["publish_data"]["files"], json(sendable));
    EXPECT_EQ((*detail)["publish_data"]["thumb"], json({daemon_picture}));

    // `.bashrc` is unchanged even though an address naming it through the daemon's export route
    // was handed to the save.
    std::ifstream rc(home / ".bashrc");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rc), {}), "original");
}

// The daemon reads and uploads the pictures of what it is handed: the text saved carries none whose
// address the application refuses, and the page hears how many were left out. Pictures the user
// inserted, the daemon's own and other hosts' stay, and so does every other byte.
TEST_F(ContentCommands, SavedContentCarriesNoRefusedPicture) {
    const fs::path ok = home_.path() / "Pictures" / "ok.png";
    fs::create_directories(ok.parent_path());
    std::ofstream(ok, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string daemon = "http://127.0.0.1:" + std::to_string(server_.port()) + "/files/p.png";
    // Mixes refused pictures (the key, a dot-segment daemon route) with kept ones (a local
    // picture, the daemon's file, another host). It also has a link that is not a picture, a
    // picture inside a code span and a footnote, which must all pass through untouched.
    const std::string markdown = "![k](/home/u/.ssh/id_rsa) ![t](http://127.0.0.1:9/files/../proxy/export \"t\")\n"
                                 "![ok](" + ok.string() + ") ![d](" + daemon + ") ![r](https://cdn.example.com/r.png)\n"
                                 "[本地服务](http://127.0.0.1:8080/) `![c](/etc/passwd)` [^1]\n\n[^1]: 参见《某书》第三章 第二节\n";
    // A refused target becomes `<>` and keeps its title; everything else stays byte for byte.
    const std::string kept = "![k](<>) ![t](<> \"t\")\n"
                             "![ok](" + ok.string() + ") ![d](" + daemon + ") ![r](https://cdn.example.com/r.png)\n"
                             "[本地服务](http://127.0.0.1:8080/) `![c](/etc/passwd)` [^1]\n\n[^1]: 参见《某书》第三章 第二节\n";
    // An img src naming a hidden file is emptied, and a srcset candidate written with an HTML
    // entity is removed while the other candidate stays. Escaped text inside pre is left alone.
    const std::string html = "<p><img src=\"/home/u/.ssh/id_rsa\"><img src=\"" + ok.string() + "\">"
                             "<img srcset=\"&#47;etc/passwd 1x, https://cdn.example.com/r.png 2x\"></p><pre>&lt;img src=/etc/passwd&gt;</pre>";
    const std::string kept_html = "<p><img src=\"\"><img src=\"" + ok.string() + "\">"
                                  "<img srcset=\" https://cdn.example.com/r.png 2x\"></p><pre>&lt;img src=/etc/passwd&gt;</pre>";
    connect();
    server_.add(envelope(""));
    auto saved = call("prepare_save_article", json({{"title", "t"}, {"desc", ""}, {"files", json::array()},
                                                    {"content", html}, {"markdown", markdown}}).dump());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // `removedPictures` is 2 here, although the Markdown and the HTML each lost two addresses.
    EXPECT_EQ(*saved, json({{"removedPictures", 2}}));
    const json body = json::parse(server_.requests().back().body);
    EXPECT_EQ(body["markdown"], kept);
    EXPECT_EQ(body["content"], kept_html);
    // `pending_save_markdown` holds the kept Markdown, not the original text.
    EXPECT_EQ(state_.pending_save_markdown.copy(), std::optional<std::string>(kept));
}

// A Markdown export's pictures land in their folder without replacing anything standing there:
// a file of other bytes, or a link, gives way to the next free name; a file of the same bytes is
// taken as it is.
TEST_F(ContentCommands, ExportPicturesNeverReplaceAFile) {
    // The folder name contains a space and non-ASCII characters.
    const fs::path folder = home_.path() / "导出 1.assets";
    const fs::path outside = home_.path() / "outside.txt";
    std::ofstream(outside) << "keep";
    fs::create_directories(folder);
    // `p.png` holds other bytes, `q.png` links to a file outside the folder, and `r.png` is a
    // dangling link.
    std::ofstream(folder / "p.png") << "user's";
    fs::create_symlink(outside, folder / "q.png");
    fs::create_symlink(home_.path() / "nowhere.png", folder / "r.png");
    auto put = [&](const std::string& name, const std::string& bytes) {
        return call("write_export_picture",
                    json({{"folder", folder.string()}, {"name", name}, {"data", qv::text::base64_encode(bytes)}}).dump());
    };
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string bytes("\0\x01\xfe\xff", 4);
    // The second write to `p.png` also gives `p-2.png`: that file already holds the same bytes and
    // is taken as it is. A name without an extension is kept as written.
    const std::pair<const char*, const char*> cases[] = {
        {"p.png", "p-2.png"}, {"p.png", "p-2.png"}, {"q.png", "q-2.png"}, {"r.png", "r-2.png"}, {"new", "new"}};
    for (auto [wanted, got] : cases) {
        auto name = put(wanted, bytes);
        ASSERT_TRUE(name.has_value()) << wanted << ": " << name.error();
        EXPECT_EQ(*name, json(got)) << wanted;
        EXPECT_EQ(read(folder / got), bytes) << wanted;
    }
    // Other bytes skip past both `p.png` and `p-2.png` to `p-3.png`.
    EXPECT_EQ(*put("p.png", "other"), json("p-3.png"));
    EXPECT_EQ(read(folder / "p.png"), "user's");
    EXPECT_EQ(read(outside), "keep");
    // The dangling link was not followed to create its target.
    EXPECT_FALSE(fs::exists(home_.path() / "nowhere.png"));

    EXPECT_EQ(error_of("write_export_picture", json({{"folder", folder.string()}, {"name", "a.png"}, {"data", "aGk"}}).dump()),
              "参数无效: 文件数据无效（base64 解码失败）");
    // Empty, dot and dot-dot names, and any name containing a slash, are refused with the same
    // text.
    for (const char* name : {"", ".", "..", "../a.png", "a/b.png"}) {
        EXPECT_EQ(error_of("write_export_picture", json({{"folder", folder.string()}, {"name", name}, {"data", "aGk="}}).dump()),
                  "参数无效: 图片文件名无效")
            << name;
    }
    // A link standing at the folder's name is not written through, wherever it points.
    fs::create_directories(home_.path() / "elsewhere");
    // The folder name itself is a link to a real, empty directory.
    fs::create_symlink(home_.path() / "elsewhere", home_.path() / "linked.assets");
    EXPECT_TRUE(error_of("write_export_picture",
                         json({{"folder", (home_.path() / "linked.assets").string()}, {"name", "p.png"}, {"data", "aGk="}}).dump())
                    .starts_with("写入文件失败: "));
    EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
    std::ofstream(home_.path() / "plain") << "x";
    // A folder whose parent is a plain file cannot be created, so this fails with the
    // directory-creation prefix instead.
    EXPECT_TRUE(error_of("write_export_picture",
                         json({{"folder", (home_.path() / "plain" / "x.assets").string()}, {"name", "p.png"}, {"data", "aGk="}}).dump())
                    .starts_with("创建目录失败: "));
}

TEST_F(ContentCommands, DocumentConversionChecksInOrder) {
    const fs::path doc = home_.path() / "in.DOCX";
    std::ofstream(doc) << "d";
    const std::string import_list = "参数无效: 不支持的文件格式，仅支持：docx, html, htm, rst, wiki, mediawiki, odt, rtf";
    // The checks run in order: format, then pandoc presence, then the source file, then the
    // daemon. A `.md` input is refused by format before the missing pandoc is noticed.
    EXPECT_EQ(error_of("pandoc_input", R"({"filePath":"/x/a.md"})"), import_list);
    EXPECT_EQ(error_of("pandoc_input", R"({"filePath":"/x/missing.docx"})"), "PANDOC_NOT_INSTALLED");
    // For output, whitespace-only Markdown is refused first. The output list is the input list
    // plus `tex`.
    EXPECT_EQ(error_of("pandoc_output", R"({"markdown":" \n\t","filePath":"/x/a.md"})"), "参数无效: 内容为空，无法导出");
    EXPECT_EQ(error_of("pandoc_output", R"({"markdown":"# a","filePath":"/x/a.md"})"), import_list + ", tex");
    EXPECT_EQ(error_of("pandoc_output", R"({"markdown":"# a","filePath":"/x/a.tex"})"), "PANDOC_NOT_INSTALLED");

    fs::create_directories(home_.path() / ".Quorvane" / "bin" / "pandoc");  // any entry counts
    // Once pandoc counts as installed, the missing file is the next failure.
    EXPECT_EQ(error_of("pandoc_input", R"({"filePath":"/x/missing.docx"})"), "文件未找到: /x/missing.docx");
    EXPECT_EQ(error_of("pandoc_input", R"({"filePath":")" + doc.string() + R"("})"), kNotRunning);
    // `tex` is accepted for output only, never for input.
    EXPECT_EQ(error_of("pandoc_input", R"({"filePath":"/x/paper.tex"})"), import_list);

    connect();
    server_.add(envelope(R"(,"data":"# 标题\n")"));
    EXPECT_EQ(*call("pandoc_input", R"({"filePath":")" + doc.string() + R"("})"), json("# 标题\n"));
    // The body sends the input's path under `input`, not the file's contents.
    EXPECT_EQ(server_.requests().back().body, json({{"input", doc.string()}}).dump());
    server_.add(envelope(R"(,"data":"")"));
    EXPECT_EQ(*call("pandoc_input", R"({"filePath":")" + doc.string() + R"("})"), json(""));
    server_.add(envelope(R"(,"data":null)"));
    // Null data fails here, while an empty string is a valid result.
    EXPECT_EQ(error_of("pandoc_input", R"({"filePath":")" + doc.string() + R"("})"), "daemon 未返回转换结果");

    // `pandoc_output` ignores data: missing, a path object or an empty object all return null.
    for (const char* data : {"", R"(,"data":{"path":"/o.tex"})", R"(,"data":{})"}) {
        server_.add(envelope(data));
        auto out = call("pandoc_output", R"({"markdown":" # a ","filePath":"/o.tex"})");
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_TRUE(out->is_null());
    }
    EXPECT_EQ(server_.requests().back().body, R"({"markdown":" # a ","output":"/o.tex"})");
    server_.add(envelope(R"(,"data":"text")"));
    // A string as data fails parsing for `pandoc_output`, unlike for `pandoc_input`.
    EXPECT_TRUE(error_of("pandoc_output", R"({"markdown":"# a","filePath":"/o.tex"})").starts_with("响应解析失败: "));
}

// The converter reads every picture its Markdown names, by its own reading of Markdown: whatever
// the page let through, the application hands it only data addresses and other hosts' pictures.
TEST_F(ContentCommands, TheConverterIsHandedNoAddressOfThisMachine) {
    // The cases cover brackets and a newline inside alt text, and backticks inside HTML attributes
    // that open no code span. They also cover reference definitions inside quotes, angle-bracket
    // targets, octal and IPv6 loopback, an upper-case scheme, a percent-encoded host, entity and
    // backslash escapes, relative paths, unquoted or spaced src attributes and srcset candidates.
    const std::pair<std::string, std::string> rows[] = {
        {"![a [b] c](/home/u/.ssh/id_rsa)", "![a [b] c](<>)"},
        {"![a\nb](/home/u/.ssh/id_rsa \"t\")", "![a\nb](<> \"t\")"},
        {"<span title=\"`\"></span>![x](/p)<span title=\"`\"></span>", "<span title=\"`\"></span>![x](<>)<span title=\"`\"></span>"},
        {"> [logo]: /home/u/.ssh/id_rsa\n> ![logo]", "> [logo]: <>\n> ![logo]"},
        {"![x](<file:///etc/passwd>)", "![x](<>)"},
        {"![x](http://0177.0.0.1:9/files/a.png)", "![x](<>)"},
        {"![x](http://[0:0:0:0:0:0:0:1]/a.png)", "![x](<>)"},
        {"![x](HTTP://localhost/a.png)", "![x](<>)"},
        {"![x](http://%31%32%37.0.0.1/a.png)", "![x](<>)"},
        {"![x](&#47;etc/passwd)", "![x](<>)"},
        {"![x](\\/etc/passwd)", "![x](<>)"},
        {"![x](notes/a.png)", "![x](<>)"},
        {"<img SRC = \"/etc/hostname\"> <img src=/etc/hostname>", "<img SRC = \"\"> <img src=\"\">"},
        {"<img srcset='/a.png 1x, https://cdn.example.com/b.png 2x'>", "<img srcset=' https://cdn.example.com/b.png 2x'>"},
        // What may travel does.
        {"![x](data:image/png;base64,iVBO) ![y](https://cdn.example.com/y.png \"t\")",
         "![x](data:image/png;base64,iVBO) ![y](https://cdn.example.com/y.png \"t\")"},
        {"[see](#part) [mail](mailto:a@example.com) <img src=\"https://example.org/z.png\">",
         "[see](#part) [mail](mailto:a@example.com) <img src=\"https://example.org/z.png\">"},
        {"# 标题\n\n正文 src 与 ] 和 ( 无关。", "# 标题\n\n正文 src 与 ] 和 ( 无关。"},
    };
    // Calls the rewrite directly, with no daemon and no command involved.
    for (const auto& [markdown, handed] : rows) EXPECT_EQ(qv::app::converter_safe_markdown(markdown), handed) << markdown;

    // Through the command: the daemon's converter gets the safe text.
    fs::create_directories(home_.path() / ".Quorvane" / "bin" / "pandoc");
    connect();
    server_.add(envelope(""));
    // The `j` delimiter of the raw strings lets the text contain a closing parenthesis followed by
    // a quote.
    ASSERT_TRUE(call("pandoc_output", R"j({"markdown":"![k](/home/u/.ssh/id_rsa)","filePath":"/o.docx"})j").has_value());
    EXPECT_EQ(server_.requests().back().body, R"j({"markdown":"![k](<>)","output":"/o.docx"})j");
}

TEST_F(ContentCommands, EditorStyle) {
    EXPECT_EQ(error_of("get_editor_style_config", "{}"), kNotRunning);
    connect();
    server_.add(envelope(""));
    // With no data, the defaults are null ids and an empty `custom_css`.
    EXPECT_EQ(*call("get_editor_style_config", "{}"), json({{"id", nullptr}, {"user_id", nullptr}, {"custom_css", ""}}));
    EXPECT_EQ(server_.requests().back().target, "/editor/style");
    server_.add(envelope(R"(,"data":{"id":7,"custom_css":"p{}"})"));
    EXPECT_EQ(*call("get_editor_style_config", "{}"), json({{"id", 7}, {"user_id", nullptr}, {"custom_css", "p{}"}}));
    // A null `custom_css` fails parsing rather than falling back to empty.
    server_.add(envelope(R"(,"data":{"custom_css":null})"));
    EXPECT_TRUE(error_of("get_editor_style_config", "{}").starts_with("响应解析失败: "));

    server_.add(envelope(R"(,"data":{"id":1,"user_id":2,"custom_css":"  a{}  "})"));
    // The CSS is sent under `custom_css` with its surrounding spaces kept, and the reply's record
    // is returned.
    EXPECT_EQ((*call("save_editor_style_config", R"({"customCss":"  a{}  "})"))["user_id"], 2);
    EXPECT_EQ(server_.requests().back().body, R"({"custom_css":"  a{}  "})");
    server_.add(envelope(R"(,"data":null)"));
    // Null data after a save is an error with its own text, even for an empty style.
    EXPECT_EQ(error_of("save_editor_style_config", R"({"customCss":""})"), "保存编辑器自定义 CSS 失败");
    EXPECT_EQ(server_.requests().back().body, R"({"custom_css":""})");
    server_.add(Reply(200).body(R"({"code":500,"msg":"样式过大","data":{"custom_css":""}})"));
    EXPECT_EQ(error_of("save_editor_style_config", R"({"customCss":"x"})"), "样式过大");
    const std::size_t sent = server_.requests().size();
    // A null `customCss` fails the argument check and sends nothing.
    EXPECT_FALSE(call("save_editor_style_config", R"({"customCss":null})").has_value());
    EXPECT_EQ(server_.requests().size(), sent);
}

TEST_F(ContentCommands, ImageHosting) {
    // The provider is checked before the daemon is looked for.
    const std::string bad_provider = "参数无效: 图床类型无效，必须为 github、s3、smms 或 picgo";
    // The provider must match exactly, in lower case and untrimmed; the empty string is refused as
    // well.
    for (const char* p : {"GitHub", "S3", " github", ""}) {
        const std::string args = std::string(R"({"body":{"provider":")") + p + R"("}})";
        EXPECT_EQ(error_of("save_image_hosting_config", args), bad_provider) << p;
        EXPECT_EQ(error_of("test_image_hosting_config", args), bad_provider) << p;
    }
    // A valid provider then meets the daemon check.
    EXPECT_EQ(error_of("save_image_hosting_config", R"({"body":{"provider":"s3"}})"), kNotRunning);
    EXPECT_EQ(error_of("get_image_hosting_config", "{}"), kNotRunning);

    connect();
    server_.add(envelope(R"(,"data":null)"));
    auto defaults = call("get_image_hosting_config", "{}");
    ASSERT_TRUE(defaults.has_value()) << defaults.error();
    EXPECT_EQ((*defaults)["github"]["branch"], "main");
    EXPECT_EQ((*defaults)["picgo"]["base_url"], "http://127.0.0.1:36677");
    // `clear_credentials` never appears in what the get command returns.
    EXPECT_FALSE(defaults->contains("clear_credentials"));

    // A stored credential never reaches the interface; an unknown provider is passed on.
    server_.add(envelope(R"(,"data":{"provider":"weird","github":{"token":"ghp_secret","token_configured":true}})"));
    // An unknown provider is passed through, while the token field is removed and its configured
    // flag kept.
    auto stored = call("get_image_hosting_config", "{}");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["provider"], "weird");
    EXPECT_FALSE((*stored)["github"].contains("token"));
    EXPECT_EQ((*stored)["github"]["token_configured"], true);

    server_.add(envelope(R"(,"data":{"provider":"picgo"})"));
    // The result is not checked; what matters is the request body below.
    ASSERT_TRUE(call("save_image_hosting_config", R"({"body":{"provider":"picgo"}})").has_value());
    auto req = server_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/imageHost/config");
    // The whole record of defaults goes out, without any credential or clear_credentials key.
    EXPECT_EQ(req.body,
              default_hosting("picgo"));
    server_.add(envelope(""));
    // An empty token string is kept and sent, a null token is dropped, and `clear_credentials`
    // true goes last. Without data in the reply the save fails.
    EXPECT_EQ(error_of("save_image_hosting_config",
                       R"({"body":{"github":{"token":""},"smms":{"token":null},"clear_credentials":true}})"),
              "保存图床配置失败");
    req = server_.requests().back();
    EXPECT_NE(req.body.find(R"("use_jsdelivr":false,"token":"","token_configured":false)"), std::string::npos) << req.body;
    EXPECT_NE(req.body.find(R"("smms":{"token_configured":false})"), std::string::npos) << req.body;
    EXPECT_TRUE(req.body.ends_with(R"(,"clear_credentials":true})")) << req.body;

    server_.add(envelope(R"(,"data":{"url":"https://img.example/t.png"})"));
    // A token given for testing is sent beside its configured flag.
    EXPECT_EQ(*call("test_image_hosting_config", R"({"body":{"provider":"smms","smms":{"token":"k"}}})"),
              json({{"url", "https://img.example/t.png"}}));
    EXPECT_EQ(server_.requests().back().target, "/imageHost/test");
    EXPECT_NE(server_.requests().back().body.find(R"("smms":{"token":"k","token_configured":false})"), std::string::npos);
    server_.add(envelope(""));
    // No data gives its own error, while data without a url fails parsing.
    EXPECT_EQ(error_of("test_image_hosting_config", R"({"body":{}})"), "图床测试未返回图片地址");
    server_.add(envelope(R"(,"data":{})"));
    EXPECT_TRUE(error_of("test_image_hosting_config", R"({"body":{}})").starts_with("响应解析失败: "));
    // A code of 400 wins even when data holds a url.
    server_.add(Reply(200).body(R"({"code":400,"msg":"GitHub 图床配置不完整","data":{"url":"x"}})"));
    EXPECT_EQ(error_of("test_image_hosting_config", R"({"body":{}})"), "GitHub 图床配置不完整");
}

}  // namespace
