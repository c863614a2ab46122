// The running service under input built to hurt it: deep markup, deep templates, feeds fetched
// before the master key, credentials in links, failing vector writes, tiny chunk sizes.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/fake_provider.hpp"
#include "fixtures/hostile_html.hpp"
#include "running_kb.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::FakeProvider;
using qv::test::KbService;
using qv::test::repeated;
using qv::test::Reply;
using qv::test::ScriptedServer;

// The most resident memory the process has had, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmHWM for " + std::to_string(pid));
}

std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Site</title>" +
           items + "</channel></rss>";
}

using qv::test::RunningKb;

TEST(HostileInput, MarkupOfMismatchedTagsTakesLittleMemory) {
    RunningKb s;
    // Warm the paths once, so what is measured is the deep markup alone.
    ASSERT_EQ(s.subscribe("/warm",
                          rss("<item><guid>w</guid><description><p>warm</p></description></item>"))["code"],
              200);
    ASSERT_EQ(
        s.kb.call("POST", s.articles(), {{"content", "<p>warm paste</p>"}, {"content_type", "html"}})["code"],
        200);

    const long start = peak_kib(s.kb.pid());
    // 144 KB from a feed, 72 KB pasted: each unclosed div nests, each stray end tag is a parse error.
    json fetched =
        s.subscribe("/deep", rss("<item><guid>d</guid><description><![CDATA[" +
                                 repeated("<div></span>", 12'000) + "kept words]]></description></item>"));
    ASSERT_EQ(fetched["code"], 200) << fetched.dump().substr(0, 300);
    ASSERT_EQ(fetched["data"]["imported"].size(), 1u);
    EXPECT_EQ(fetched["data"]["imported"][0]["content"], "kept words");
    json pasted =
        s.kb.call("POST", s.articles(),
                  {{"content", repeated("<div></span>", 6'000) + "pasted words"}, {"content_type", "html"}});
    ASSERT_EQ(pasted["code"], 200);
    EXPECT_EQ(pasted["data"]["content"], "pasted words");
    const long peak = peak_kib(s.kb.pid());
    RecordProperty("peak_growth_kib", std::to_string(peak - start));
    EXPECT_LT(peak - start, 8 * 1024) << "peak " << peak << " KiB after " << start << " KiB";
}

TEST(HostileInput, DeepNestingParsesFastAndKeepsItsText) {
    RunningKb s;
    std::string page = "<html><body>" + repeated("<span>", 200'000) + "deep words";
    for (int i = 0; i < 2'000; ++i) page += "<div>line " + std::to_string(i) + "</div>";
    const auto before = std::chrono::steady_clock::now();
    json r = s.kb.call("POST", s.articles(), {{"content", page}, {"content_type", "html"}});
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_EQ(r["code"], 200);
    const std::string body = r["data"]["content"];
    EXPECT_TRUE(body.starts_with("deep words")) << body.substr(0, 80);
    EXPECT_TRUE(body.ends_with("\nline 1998\nline 1999"))
        << body.substr(body.size() - std::min<std::size_t>(80, body.size()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty("import_ms", std::to_string(ms));
    EXPECT_LT(took, 1s) << ms << " ms";
}

TEST(HostileInput, ADeepTemplateIsRefusedAndAStoredOneFailsItsGeneration) {
    RunningKb s;
    s.kb.data("POST", "/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}});
    const std::string deep = repeated("{{if .Content}}", 100'000) + "x" + repeated("{{end}}", 100'000);
    json refused = s.kb.call("POST", "/api/v1/prompts", {{"name", "title"}, {"template", deep}});
    EXPECT_EQ(refused["code"], 500);
    EXPECT_EQ(refused["msg"], "template syntax: template: check:1: blocks nested deeper than 100");
    EXPECT_EQ(s.kb.call("POST", "/api/v1/generate/title", {{"content", "text"}})["code"], 200);
    const std::string fine = repeated("{{if .Content}}", 100) + "{{.Content}}" + repeated("{{end}}", 100);
    EXPECT_EQ(s.kb.call("POST", "/api/v1/prompts", {{"name", "summary"}, {"template", fine}})["code"], 200);

    // One stored before the refusal existed fails every generation that uses it, and only that.
    s.restart_after(
        "INSERT INTO prompt_templates (id, name, platform, template, created_at) VALUES "
        "('tpl_deep', 'title', '', '" +
        deep + "', '2999-01-01T00:00:00.000000Z')");
    for (int i = 0; i < 2; ++i) {
        json failed = s.kb.call("POST", "/api/v1/generate/title", {{"content", "text"}});
        EXPECT_EQ(failed["code"], 500);
        EXPECT_EQ(failed["msg"], "render: parse: template: p:1: blocks nested deeper than 100");
    }
    EXPECT_EQ(s.kb.call("POST", "/api/v1/generate/summary", {{"content", "text"}})["code"], 200);
}

TEST(HostileInput, AFeedItemFetchedBeforeTheMasterKeyIsFoundAfterIt) {
    FakeProvider provider;
    RunningKb s;
    s.kb.data("POST", "/api/v1/config/llm",
              {{"provider", "openai"},
               {"api_key", "sk-test-key-0123456789"},
               {"model", "chat-model"},
               {"embed_base_url", provider.base_url()},
               {"embed_model", "embed-model"},
               {"embed_dim", 1536}});
    s.web.route("/rss",
                Reply(200).body(rss("<item><title>Harbour</title><guid>h1</guid>"
                                    "<description>Boats leave the harbour at dawn.</description></item>")));
    const std::string feed = s.kb.data("POST", s.feeds(), {{"url", s.web.url("/rss")}})["id"];

    // Started again, the service has no key until the application gives it; its scheduler fetches
    // the due feed meanwhile.
    ::setenv("QV_KB_TEST_FEED_TICK_MS", "100", 1);
    s.kb.restart();
    ::unsetenv("QV_KB_TEST_FEED_TICK_MS");
    std::string status;
    for (int i = 0; i < 300 && status != "failed"; ++i) {
        std::this_thread::sleep_for(50ms);
        SQLite::Database db(s.database().string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT status FROM articles");
        status = q.executeStep() ? q.getColumn(0).getString() : "";
    }
    ASSERT_EQ(status, "failed");

    s.kb.set_master_key();
    json later = s.kb.data("POST", s.feeds() + "/" + feed + "/fetch");
    ASSERT_EQ(later["imported"].size(), 1u) << later.dump();
    EXPECT_EQ(later["skipped"], 0);
    EXPECT_EQ(later["imported"][0]["status"], "done");
    json hits = s.kb.data("POST", "/api/v1/knowledge-bases/" + s.base + "/search",
                          {{"query", "Boats leave the harbour at dawn."}, {"top_k", 5}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["article_id"], later["imported"][0]["id"]);
    EXPECT_EQ(s.kb.data("GET", s.articles())["total"], 1);  // the failed one gave way
}

TEST(HostileInput, LinksAreStoredResolvedAndWithoutCredentials) {
    RunningKb s;
    json made = s.subscribe(
        "/blog/rss",
        rss("<item><title>Secret</title><link>http://reader:hunter2@example.com/a</link><description>one</"
            "description></item>"
            "<item><title>Relative</title><link>../posts/2?x=1</link><description>two</description></item>"
            "<item><title>Keyed</title><link>/posts/3</link><guid>urn:3</guid><description>three</"
            "description></item>"));
    ASSERT_EQ(made["code"], 200) << made.dump();
    const json& imported = made["data"]["imported"];
    ASSERT_EQ(imported.size(), 3u);
    EXPECT_EQ(imported[0]["source_url"], "http://example.com/a");
    EXPECT_EQ(imported[0]["source_guid"], "http://example.com/a");
    EXPECT_EQ(imported[1]["source_url"], s.web.url("/posts/2?x=1"));
    EXPECT_EQ(imported[1]["source_guid"], s.web.url("/posts/2?x=1"));
    EXPECT_EQ(imported[2]["source_url"], s.web.url("/posts/3"));
    EXPECT_EQ(imported[2]["source_guid"], "urn:3");
    for (const std::string& reply :
         {made.dump(), s.kb.call_text("GET", s.articles()),
          s.kb.call_text("GET", s.articles() + "/" + imported[0]["id"].get<std::string>())}) {
        EXPECT_EQ(reply.find("hunter2"), std::string::npos) << reply;
    }
    // The next fetch knows all three by those keys.
    const std::string again =
        s.kb.call_text("POST", s.feeds() + "/" + made["data"]["feed"]["id"].get<std::string>() + "/fetch");
    EXPECT_NE(again.find("\"skipped\":3"), std::string::npos) << again;
}

TEST(HostileInput, ImportsWhoseVectorWritesFailAllFinish) {
    RunningKb s;
    // Embeddings held back until all eight imports wait for theirs, so all come to their vector
    // writes together, each with a connection of the pool.
    std::string vector = "[0";
    for (int i = 1; i < 1536; ++i) vector += ",0";
    vector += "]";
    s.web.route("/v1/embeddings",
                Reply(200)
                    .header("Content-Type", "application/json")
                    .head_after_release()
                    .chunk(R"({"data":[{"object":"embedding","index":0,"embedding":)" + vector + "}]}"));
    s.kb.data("POST", "/api/v1/config/llm",
              {{"provider", "openai"},
               {"api_key", "sk-test-key-0123456789"},
               {"model", "chat-model"},
               {"embed_base_url", s.web.url("/v1")},
               {"embed_model", "embed-model"},
               {"embed_dim", 1536}});
    // A vector table that refuses every row, and takes its time to, so that the others wait for the
    // write lock meanwhile.
    s.restart_after(
        "DROP TABLE vec_chunks; CREATE TABLE vec_chunks(chunk_id TEXT PRIMARY KEY, embedding float[1536]); "
        "CREATE TRIGGER refuse BEFORE INSERT ON vec_chunks BEGIN SELECT RAISE(ABORT, 'refused') "
        "WHERE length(hex(zeroblob(6000000))) > 0; END;");
    std::vector<std::thread> imports;
    std::vector<int> codes(8, -1);
    for (int i = 0; i < 8; ++i) {
        imports.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", s.kb.port());
            c.set_read_timeout(90, 0);
            const json body = {{"content", "Article number " + std::to_string(i)}};
            auto r = c.Post(s.articles(), {{"Authorization", s.kb.token()}}, body.dump(), "application/json");
            if (r) codes[i] = json::parse(r->body)["code"].get<int>();
        });
    }
    // A loaded machine takes a while to bring all eight this far.
    for (int i = 0; i < 2'400 && s.web.requests().size() < 8; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(s.web.requests().size(), 8u);
    s.web.release();
    for (auto& t : imports) t.join();
    EXPECT_EQ(codes, std::vector<int>(8, 500));
    const json listed = s.kb.data("GET", s.articles() + "?size=20");
    ASSERT_EQ(listed["total"], 8);
    for (const auto& a : listed["list"]) EXPECT_EQ(a["status"], "failed") << a["id"];
}

TEST(HostileInput, ChunkSizesHaveAFloor) {
    RunningKb s;
    const std::string text = repeated("abcdefghij", 300);  // 3,000 code points, no boundary character
    struct Case {
        int size;
        std::size_t chunks;
    } cases[] = {{1, 30}, {99, 30}, {100, 30}, {150, 20}};
    int n = 0;
    for (const Case& c : cases) {
        json r = s.kb.call("POST", s.articles(),
                           {{"content", std::to_string(n++) + text.substr(1)},
                            {"chunk_size", c.size},
                            {"chunk_overlap", 0}});
        ASSERT_EQ(r["code"], 200) << c.size;
        json chunks = s.kb.data("GET", s.articles() + "/" + r["data"]["id"].get<std::string>() + "/chunks");
        EXPECT_EQ(chunks.size(), c.chunks) << "chunk_size " << c.size;
    }
}

TEST(HostileInput, RefusalAndStreamTexts) {
    RunningKb s;
    EXPECT_EQ(
        s.kb.call("POST", s.articles() + "/import-url", {{"url", "file://localhost/etc/passwd"}})["msg"],
        "url must be http or https");
    EXPECT_EQ(s.kb.call("POST", s.articles() + "/import-url", {{"url", "http://exa mple.com/"}})["msg"],
              "invalid url");

    s.kb.data("POST", "/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}});
    httplib::Client c("127.0.0.1", s.kb.port());
    auto r = c.Post("/api/v1/generate/title/stream", {{"Authorization", s.kb.token()}},
                    json{{"content", "x"}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(r->get_header_value("Connection"), "keep-alive");
}

TEST(HostileInput, ImageDownloadTextsReachTheCaller) {
    FakeProvider provider;
    RunningKb s;
    provider.set_image_mode(FakeProvider::ImageMode::links);
    s.web.route("/gone.png", Reply(404).body("no"));
    s.kb.data("POST", "/api/v1/config/llm",
              {{"provider", "openai"},
               {"api_key", "sk-test-key-0123456789"},
               {"model", "chat-model"},
               {"base_url", provider.base_url()},
               {"embed_model", "emb"},
               {"image_provider", "openai"},
               {"image_api_key", "sk-image-0123456789"},
               {"image_base_url", provider.base_url()},
               {"image_model", "img"}});
    provider.fail_next(
        FakeProvider::Endpoint::images,
        FakeProvider::Fault::raw(200, json{{"data", {{{"url", s.web.url("/gone.png")}}}}}.dump()));
    json gone = s.kb.call("POST", "/api/v1/generate/image", {{"prompt", "a cat"}});
    EXPECT_EQ(gone["msg"], "下载生图失败: HTTP 404") << gone.dump();
}

}  // namespace
