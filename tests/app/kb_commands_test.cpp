// The kb_ commands through the command registry with a real shared state, against the
// knowledge-base service under a temporary home and a fake OpenAI-compatible provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/kb.hpp"
#include "commands/registry.hpp"
#include "config/capabilities.hpp"
#include "core/app_state.hpp"
#include "run/command_wiring.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "shell/command_registry.hpp"
#include "shell/dispatcher.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "shell/worker_pool.hpp"

using nlohmann::json;
using qv::test::FakeProvider;
using qv::test::KbService;
using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

using Called = std::expected<json, std::string>;

// Error results come back as JSON text, so expected messages are encoded the same way: text("not
// found") gives not found wrapped in double quotes.
std::string text(const std::string& s) { return json(s).dump(); }

class KbCommands : public ::testing::Test {
protected:
    // The registry starts with placeholder handlers; installing the kb commands afterwards wires
    // them to sink_ and tasks_.
    KbCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_kb_commands(registry_, sink_, tasks_);
    }

    // Looks the command up by name, sends its arguments as JSON text together with the shared
    // state, and parses the reply into a value or the error text.
    Called call(const std::string& name, const json& args = json::object()) {
        return qv::test::parsed(registry_.invoke(*qv::app::find_command(name), args.dump(), state_));
    }
    // Reports a failure but returns null JSON, so the test carries on to its other checks.
    json ok(const std::string& name, const json& args = json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r.has_value()) << name << " " << args.dump() << ": " << (r ? "" : r.error());
        return r ? *r : json();
    }

    // Commands find the service only through the port and token stored here, so a test can also
    // point them elsewhere by editing kb_data.
    void start() {
        kb_ = std::make_unique<KbService>();
        state_.kb_data.with([&](qv::app::KbServerData& d) {
            d.port = kb_->port();
            d.token = kb_->token();
        });
    }
    // kb_inject_master_key needs a signed-in user and answers false without one.
    void sign_in() {
        state_.server_data.with([](qv::app::ServerData& d) {
            qv::app::UserInfo user;
            user.id = 7;
            user.open_id = "open-id-of-the-user";
            d.user = user;
        });
    }
    // A configuration whose embeddings come from `base_url`.
    json configure(const std::string& base_url) {
        return ok("kb_create_llm_config", {{"body",
                                            {{"provider", "openai"},
                                             {"api_key", "sk-test-secret"},
                                             {"base_url", base_url},
                                             {"model", "gpt-test"},
                                             {"embed_model", "embed-test"},
                                             {"embed_dim", 1536},
                                             {"max_context", 8192}}}});
    }

    // Empty until start, so tests that never call it see the service as not ready.
    std::unique_ptr<KbService> kb_;
    qv::shell::testing::RecordingEventSink sink_;
    qv::TaskThreads tasks_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

TEST_F(KbCommands, BeforeTheServiceIsReadyNothingIsSent) {
    // With no port known, ready is false and port is null.
    EXPECT_EQ(ok("kb_get_connection"), json::parse(R"({"ready":false,"port":null,"master_key_set":false})"));
    EXPECT_EQ(ok("kb_inject_master_key"), json(false));
    for (const char* name : {"kb_health", "kb_list_knowledge_bases", "kb_get_index_stats", "kb_list_prompts",
                             "kb_latest_llm_config"}) {
        // Each forwarding command fails with the same not-ready text.
        EXPECT_EQ(call(name), std::unexpected(text("知识库服务未就绪，请稍候重试"))) << name;
    }
    state_.kb_data.with([](qv::app::KbServerData& d) { d.token = "t"; });
    // A token alone is not enough: with no port, the error names the port instead.
    EXPECT_EQ(call("kb_get_knowledge_base", {{"id", "kb_1"}}), std::unexpected(text("知识库端口未就绪")));
}

TEST_F(KbCommands, ConnectionKeyAndHealth) {
    start();
    const std::string port = std::to_string(kb_->port());
    EXPECT_EQ(ok("kb_get_connection"), json::parse(R"({"ready":true,"port":)" + port + R"(,"master_key_set":false})"));
    EXPECT_EQ(ok("kb_health"), json(true));
    // The key routes wait for the key; a forwarder passes the gate's text on.
    EXPECT_EQ(call("kb_list_articles", {{"kbId", "kb_x"}}),
              std::unexpected(text("master key not set; call POST /api/v1/config/master-key first")));
    EXPECT_EQ(ok("kb_inject_master_key"), json(false));  // nobody signed in
    sign_in();
    EXPECT_EQ(ok("kb_inject_master_key"), json(true));
    EXPECT_EQ(ok("kb_get_connection"), json::parse(R"({"ready":true,"port":)" + port + R"(,"master_key_set":true})"));
    // The service's output ended: the port stays known, but it is no longer ready.
    state_.kb_data.with([](qv::app::KbServerData& d) { d.output_ended = true; });
    EXPECT_EQ(ok("kb_get_connection"), json::parse(R"({"ready":false,"port":)" + port + R"(,"master_key_set":true})"));

    // Gone: its port now refuses connections (held, so a service of another suite cannot take it).
    kb_.reset();
    qv::test::ClosedPort closed;
    state_.kb_data.with([&](qv::app::KbServerData& d) { d.port = closed.port(); });
    // Health answers false on a refused connection rather than failing.
    EXPECT_EQ(ok("kb_health"), json(false));
    auto gone = call("kb_list_knowledge_bases");
    ASSERT_FALSE(gone.has_value());
    // Other commands fail with the request-failed prefix; the leading quote comes from the
    // JSON-encoded error.
    EXPECT_TRUE(gone.error().starts_with(R"("请求失败: )")) << gone.error();
}

TEST_F(KbCommands, KnowledgeBasesArticlesAndSearch) {
    FakeProvider provider;
    start();
    sign_in();
    ASSERT_EQ(ok("kb_inject_master_key"), json(true));

    EXPECT_EQ(call("kb_latest_llm_config"), std::unexpected(text("not found")));
    EXPECT_EQ(ok("kb_list_llm_configs"), json::array());
    const json cfg = configure(provider.base_url());
    ASSERT_TRUE(cfg.is_object());
    // The latest configuration is the one just created.
    EXPECT_EQ(ok("kb_latest_llm_config")["id"], cfg["id"]);
    EXPECT_EQ(ok("kb_activate_llm_config", {{"id", cfg["id"]}})["active"], true);
    EXPECT_EQ(call("kb_activate_llm_config", {{"id", "llm_unknown"}}), std::unexpected(text("not found")));

    // Twelve bases: every one comes back, not only a first page of ten.
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        // Names differ only by their index, 库0 to 库11.
        ids.push_back(ok("kb_create_knowledge_base", {{"body", {{"name", "库" + std::to_string(i)}}}})["id"]);
    }
    const json all = ok("kb_list_knowledge_bases");
    EXPECT_EQ(all["total"], 12);
    EXPECT_EQ(all["list"].size(), 12u);
    const std::string kb = ids[0];
    const json got = ok("kb_get_knowledge_base", {{"id", kb}});
    EXPECT_EQ(got["name"], "库0");
    // A base created without a description reads back with an empty one.
    EXPECT_EQ(got["description"], "");
    EXPECT_EQ(ok("kb_update_knowledge_base", {{"id", kb}, {"body", {{"name", "新名"}, {"description", "说明"}}}})["name"],
              "新名");
    EXPECT_EQ(call("kb_get_knowledge_base", {{"id", "kb_none"}}), std::unexpected(text("not found")));
    // An id holding "/" or "?" stays one segment: it names no base and reaches no other route.
    EXPECT_EQ(call("kb_get_knowledge_base", {{"id", kb + "/articles"}}), std::unexpected(text("not found")));
    EXPECT_EQ(call("kb_get_knowledge_base", {{"id", kb + "?x=1"}}), std::unexpected(text("not found")));
    EXPECT_EQ(call("kb_delete_knowledge_base", {{"id", kb + "?x=1"}}), std::unexpected(text("not found")));
    // Deleting answers null on success.
    EXPECT_EQ(ok("kb_delete_knowledge_base", {{"id", ids[11]}}), json(nullptr));

    // Articles: import, a duplicate, paging newest first, status and delete.
    std::vector<std::string> articles;
    for (int i = 0; i < 3; ++i) {
        const json a = ok("kb_import_article", {{"kbId", kb},
                                                {"body",
                                                 {{"title", "第" + std::to_string(i) + "篇"},
                                                  {"content", "正文 " + std::to_string(i) + " 关于向量检索"},
                                                  {"content_type", "markdown"}}}});
        // Each import reply already reports status done.
        EXPECT_EQ(a["status"], "done");
        articles.push_back(a["id"]);
    }
    // The same content again in the same base is refused as a duplicate hash.
    EXPECT_EQ(call("kb_import_article",
                   {{"kbId", kb}, {"body", {{"title", "x"}, {"content", "正文 0 关于向量检索"}, {"content_type", "markdown"}}}}),
              std::unexpected(text("文章已存在（content_hash 重复）")));
    // The same content in another base is accepted, so duplicates are judged per base.
    EXPECT_TRUE(ok("kb_import_article", {{"kbId", ids[1]},
                                         {"body", {{"title", "x"}, {"content", "正文 0 关于向量检索"}, {"content_type", "text"}}}})
                    .is_object());
    // Newest first, the three articles run 2, 1, 0, so page 2 of size 2 holds only article 0.
    const json page2 = ok("kb_list_articles", {{"kbId", kb}, {"page", 2}, {"pageSize", 2}});
    EXPECT_EQ(page2["total"], 3);
    ASSERT_EQ(page2["list"].size(), 1u);
    EXPECT_EQ(page2["list"][0]["id"], articles[0]);
    // Without paging arguments, all three fit on the first page.
    EXPECT_EQ(ok("kb_list_articles", {{"kbId", kb}})["list"].size(), 3u);
    const json status = ok("kb_get_article_status", {{"kbId", kb}, {"articleId", articles[1]}});
    // The status record is compared as text, which also fixes its key order: id, then status.
    EXPECT_EQ(status.dump(), R"({"id":")" + articles[1] + R"(","status":"done"})");

    // Threshold 0 filters nothing and top_k 2 caps the hits; the article whose content matches the
    // query exactly ranks first.
    const json hits = ok("kb_search", {{"kbId", kb}, {"payload", {{"query", "正文 2 关于向量检索"}, {"top_k", 2}, {"threshold", 0}}}});
    ASSERT_TRUE(hits.is_array());
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0]["article_id"], articles[2]);
    // A null payload is refused with the parameter error.
    EXPECT_EQ(call("kb_search", {{"kbId", kb}, {"payload", nullptr}}), std::unexpected(text("参数错误")));

    EXPECT_EQ(ok("kb_delete_article", {{"kbId", kb}, {"articleId", articles[1]}}), json(nullptr));
    EXPECT_EQ(call("kb_get_article_status", {{"kbId", kb}, {"articleId", articles[1]}}), std::unexpected(text("not found")));
    EXPECT_EQ(ok("kb_delete_llm_config", {{"id", cfg["id"]}}), json(nullptr));
}

// What reaches the page is the service's text: its key order, unsorted, and the connection record
// in declaration order.
TEST_F(KbCommands, ResultsKeepTheServicesKeyOrder) {
    // Returns the result text unparsed, since parsing into nlohmann::json would reorder object
    // keys alphabetically.
    auto raw = [&](const std::string& name, const json& args = json::object()) {
        auto r = registry_.invoke(*qv::app::find_command(name), args.dump(), state_);
        EXPECT_TRUE(r.has_value()) << name;
        return r ? r->str() : std::string();
    };
    // Declaration order here is ready, port, master_key_set, which is not alphabetical.
    EXPECT_EQ(raw("kb_get_connection"), R"({"ready":false,"port":null,"master_key_set":false})");
    start();
    const std::string id = ok("kb_create_knowledge_base", {{"body", {{"name", "序"}}}})["id"];
    const std::string got = raw("kb_get_knowledge_base", {{"id", id}});
    std::vector<std::size_t> at;
    // Records each key's position in the text; rising positions mean the service's order survived,
    // whereas alphabetical order would put created_at first.
    for (const char* key : {"\"id\"", "\"name\"", "\"description\"", "\"created_at\"", "\"updated_at\""}) {
        at.push_back(got.find(key));
        EXPECT_NE(at.back(), std::string::npos) << key << " in " << got;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << got;
    const std::string list = raw("kb_list_knowledge_bases");
    // total comes before list, and the list opens with id.
    EXPECT_TRUE(list.starts_with(R"({"total":1,"list":[{"id":)")) << list;
}

TEST_F(KbCommands, ProviderChecksFeedsAndUrlImports) {
    FakeProvider provider;
    start();
    sign_in();
    ASSERT_EQ(ok("kb_inject_master_key"), json(true));

    // A provider that refuses the key: the test answers normally, with the failure inside.
    provider.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::http_error(401, "invalid api key"));
    const json tested = ok("kb_test_llm", {{"payload",
                                            {{"provider", "openai"},
                                             {"api_key", "sk-wrong"},
                                             {"base_url", provider.base_url()},
                                             {"model", "gpt-test"},
                                             {"embed_model", "embed-test"},
                                             {"embed_dim", 1536}}}});
    EXPECT_EQ(tested["ok"], false) << tested.dump();
    // The failure is classified inside the result with its own code and kind.
    EXPECT_EQ(tested["code"], 4011) << tested.dump();
    EXPECT_EQ(tested["kind"], "auth") << tested.dump();
    const json models =
        ok("kb_discover_llm_models", {{"payload", {{"provider", "openai"}, {"api_key", "k"}, {"base_url", provider.base_url()}}}});
    // Model discovery reports chat models from the fake provider.
    EXPECT_TRUE(models.contains("chat_models")) << models.dump();
    // Missing provider details are refused with the parameter error.
    EXPECT_EQ(call("kb_discover_llm_models", {{"payload", json::object()}}), std::unexpected(text("参数错误")));

    const std::string kb = ok("kb_create_knowledge_base", {{"body", {{"name", "订阅"}}}})["id"];
    const json feed = ok("kb_create_feed", {{"kbId", kb}, {"body", {{"url", "https://feeds.example.test/rss"}, {"title", "源"}}}});
    ASSERT_TRUE(feed.contains("id")) << feed.dump();
    const std::string fid = feed["id"];
    EXPECT_EQ(feed["interval_minutes"], 60);  // 0 was sent: the service's default
    const json listed = ok("kb_list_feeds", {{"kbId", kb}, {"current", 1}, {"size", 10}});
    EXPECT_EQ(listed["total"], 1);
    EXPECT_EQ(ok("kb_get_feed", {{"kbId", kb}, {"feedId", fid}})["url"], "https://feeds.example.test/rss");
    EXPECT_EQ(ok("kb_set_feed_enabled", {{"kbId", kb}, {"feedId", fid}, {"enabled", false}})["enabled"], false);
    // Adding a feed with a URL the base already has fails.
    EXPECT_EQ(call("kb_create_feed", {{"kbId", kb}, {"body", {{"url", "https://feeds.example.test/rss"}}}}).has_value(), false);
    EXPECT_EQ(ok("kb_delete_feed", {{"kbId", kb}, {"feedId", fid}}), json(nullptr));
    // Operations on the deleted feed answer not found.
    EXPECT_EQ(call("kb_set_feed_enabled", {{"kbId", kb}, {"feedId", fid}, {"enabled", true}}),
              std::unexpected(text("not found")));
    EXPECT_EQ(call("kb_fetch_feed", {{"kbId", kb}, {"feedId", fid}, {"body", json::object()}}),
              std::unexpected(text("not found")));

    // Only http and https addresses are imported.
    EXPECT_EQ(call("kb_import_article_url", {{"kbId", kb}, {"body", {{"url", "ftp://x.test/a"}}}}),
              std::unexpected(text("url must be http or https")));
}

TEST_F(KbCommands, IndexRebuildsRunToCompleteAndOneAtATime) {
    FakeProvider provider;
    start();
    sign_in();
    ASSERT_EQ(ok("kb_inject_master_key"), json(true));
    configure(provider.base_url());
    const std::string kb = ok("kb_create_knowledge_base", {{"body", {{"name", "重建"}}}})["id"];
    for (int i = 0; i < 2; ++i) {
        ok("kb_import_article",
           {{"kbId", kb}, {"body", {{"title", "t"}, {"content", "重建的正文 " + std::to_string(i)}, {"content_type", "text"}}}});
    }
    // Both imported articles count, and no rebuild is running yet.
    const json stats = ok("kb_get_index_stats");
    EXPECT_EQ(stats["total_articles"], 2) << stats.dump();
    EXPECT_EQ(stats["rebuilding"], false);

    // The stream form answers null at once; its progress arrives as kb:rebuild:progress events.
    EXPECT_EQ(ok("kb_rebuild_indexes_stream"), json(nullptr));
    // Polls up to 1000 times at 10ms, about ten seconds, for the last progress event whose type is
    // no longer progress; returns null JSON if none comes.
    auto finished = [&] {
        for (int i = 0; i < 1000; ++i) {
            auto p = sink_.named("kb:rebuild:progress");
            if (!p.empty() && p.back().payload["type"] != "progress") return p.back().payload;
            std::this_thread::sleep_for(10ms);
        }
        return json();
    };
    const json last = finished();
    EXPECT_EQ(last["type"], "complete") << last.dump();
    EXPECT_TRUE(sink_.named("kb:rebuild:error").empty());
    // The rebuilding flag is polled for up to two seconds before it is checked.
    for (int i = 0; i < 200 && state_.kb_rebuilding->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(state_.kb_rebuilding->load());

    // The blocking form reads the accepted rebuild's stream: its "complete" record is the result.
    const json blocking = ok("kb_rebuild_indexes", {{"newDim", 0}});
    EXPECT_EQ(blocking["type"], "complete") << blocking.dump();

    // Embeddings held back: the rebuild waits, and a second start is refused meanwhile.
    ScriptedServer held;
    // Each of the first four embedding requests stalls until release.
    for (int i = 0; i < 4; ++i) held.add(Reply::stall_before_head());
    const json slow = configure(held.url("/v1"));
    ASSERT_TRUE(slow.contains("id"));
    // Earlier events are dropped so that only this rebuild's events are seen.
    sink_.clear();
    EXPECT_EQ(ok("kb_rebuild_indexes_stream"), json(nullptr));
    // Waiting for the first embedding request ensures the rebuild is running before the second
    // start is tried.
    ASSERT_TRUE(held.wait_request(0, 5s).has_value());
    EXPECT_EQ(call("kb_rebuild_indexes_stream"), std::unexpected(text("索引重建已在进行中，请勿重复触发")));
    EXPECT_EQ(call("kb_rebuild_indexes", {{"newDim", 0}}), std::unexpected(text("索引重建已在进行中，请勿重复触发")));
    held.release();
    // Allows up to thirty seconds for the released rebuild to finish.
    for (int i = 0; i < 3000 && state_.kb_rebuilding->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(state_.kb_rebuilding->load());
}

// Streamed and one-shot generation through the commands: the deltas of a stream join to the text
// the one-shot command answers; a provider failure in the middle gives its code, then done.
TEST_F(KbCommands, GenerationStreamsJoinToTheOneShotText) {
    FakeProvider provider;
    // ASCII: the fake provider streams its reply in pieces of four bytes.
    provider.set_chat_reply("Ten points on vector search");
    start();
    sign_in();
    ASSERT_EQ(ok("kb_inject_master_key"), json(true));
    configure(provider.base_url());

    // Starts the streamed command, which answers with a task id. It then rereads every recorded
    // event up to 1000 times at 10ms, rebuilding the joined delta text and event order from
    // scratch on each pass until a done event for that id is seen.
    auto stream = [&](const char* command, const json& payload) {
        const std::string id = ok(command, {{"payload", payload}});
        std::string text;
        std::vector<std::string> order;
        for (int i = 0; i < 1000; ++i) {
            text.clear();
            order.clear();
            bool done = false;
            for (const auto& e : sink_.sent()) {
                // Events of earlier tasks stay in the sink, so only this task's id counts.
                if (!e.payload.is_object() || e.payload.value("taskId", "") != id) continue;
                order.push_back(e.event);
                if (e.event == "kb:generate:delta") text += e.payload["text"].get<std::string>();
                done = done || e.event == "kb:generate:done";
            }
            if (done) break;
            std::this_thread::sleep_for(10ms);
        }
        return std::pair(text, order);
    };
    const json article = {{"content", "一篇关于向量检索的文章。"}};
    const json assist = {{"task", "expand"}, {"content", "一篇关于向量检索的文章。"}};
    // Each one-shot command is paired with its streamed form and the same payload.
    for (auto [one_shot, streamed, payload] :
         {std::tuple{"kb_generate_title", "kb_stream_title", article},
          std::tuple{"kb_generate_summary", "kb_stream_summary", article},
          std::tuple{"kb_generate_assist", "kb_stream_assist", assist}}) {
        const json whole = ok(one_shot, {{"payload", payload}});
        ASSERT_TRUE(whole.contains("content")) << whole.dump();
        auto [text, order] = stream(streamed, payload);
        // The joined deltas equal the one-shot content exactly.
        EXPECT_EQ(text, whole["content"].get<std::string>()) << streamed;
        ASSERT_FALSE(order.empty()) << streamed;
        // done closes the event sequence.
        EXPECT_EQ(order.back(), "kb:generate:done") << streamed;
    }

    // One delta is sent, then the stream is closed before the reply finishes.
    provider.set_stream_script({FakeProvider::StreamStep::delta("部分"), FakeProvider::StreamStep::close()});
    auto [text, order] = stream("kb_stream_title", {{"content", "正文"}});
    ASSERT_GE(order.size(), 2u);
    // The error comes just before done, so done still ends a failed stream.
    EXPECT_EQ(order[order.size() - 2], "kb:generate:error") << ::testing::PrintToString(order);
    EXPECT_EQ(order.back(), "kb:generate:done");
    const auto errors = sink_.named("kb:generate:error");
    ASSERT_FALSE(errors.empty());
    // The error carries the provider failure's nonzero code.
    EXPECT_NE(errors.back().payload["code"], 0) << errors.back().text.str();
}

TEST_F(KbCommands, PromptsAndHistory) {
    start();
    // Creating a prompt answers with the stored record.
    const json made = ok("kb_create_prompt", {{"payload", {{"name", "自定义"}, {"template", "写一个标题：{{.Content}}"}}}});
    ASSERT_TRUE(made.is_object()) << made.dump();
    EXPECT_EQ(made["name"], "自定义");
    const json all = ok("kb_list_prompts");
    ASSERT_TRUE(all.is_array());
    // The new prompt appears among all the listed prompts.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const json& t) { return t["id"] == made["id"]; }));
    EXPECT_EQ(call("kb_create_prompt", {{"payload", nullptr}}), std::unexpected(text("参数错误")));
    // An id with a trailing /x stays one segment and names no prompt.
    EXPECT_EQ(call("kb_delete_prompt", {{"id", made["id"].get<std::string>() + "/x"}}), std::unexpected(text("not found")));
    EXPECT_EQ(ok("kb_delete_prompt", {{"id", made["id"]}}), json(nullptr));

    const json page = ok("kb_list_generations", {{"query", {{"since", "86400"}, {"current", 1}, {"size", 10}}}});
    EXPECT_EQ(page["total"], 0);
    // The page record echoes the requested size.
    EXPECT_EQ(page["page"]["size"], 10);
    const json stats = ok("kb_generation_stats", {{"query", {{"since", "604800"}, {"type", "title"}}}});
    EXPECT_EQ(stats["total"], 0);
    // With no generations, the totals are zero but the per-type breakdown is still present.
    EXPECT_TRUE(stats.contains("by_type"));
}

// Imports wait for the embeddings while a status poll still answers at once: long waits do not sit
// on the bounded pool.
// An id that is a dot segment still names one segment on the request line the service receives.
TEST_F(KbCommands, DotSegmentIdsStayOneSegment) {
    // Records each request so that its target can be compared as received.
    ScriptedServer service;
    state_.kb_data.with([&](qv::app::KbServerData& d) {
        // Set directly, without start, so the commands reach the scripted server.
        d.port = service.port();
        d.token = "t";
    });
    // Single and double dots are percent-encoded as %2E so they are not resolved as path steps;
    // three dots form an ordinary segment and go out unchanged.
    const struct {
        const char* command;
        json args;
        const char* target;
    } cases[] = {
        {"kb_delete_article",
         {{"kbId", "kb_1"}, {"articleId", ".."}},
         "/api/v1/knowledge-bases/kb_1/articles/%2E%2E"},
        {"kb_get_knowledge_base", {{"id", "."}}, "/api/v1/knowledge-bases/%2E"},
        {"kb_delete_prompt", {{"id", "..."}}, "/api/v1/prompts/..."},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // One canned success reply per case, so each call is answered.
        service.add(Reply(200).body(R"({"code":0,"msg":"ok","data":null})"));
        (void)call(cases[i].command, cases[i].args);
        // Request i is the one this case sent; only its target matters, not the call's result.
        const auto got = service.wait_request(i, 5s);
        ASSERT_TRUE(got.has_value()) << cases[i].command;
        EXPECT_EQ(got->target, cases[i].target) << cases[i].command;
    }
}

TEST_F(KbCommands, AStatusPollAnswersWhileMoreImportsWaitThanThePoolHasThreads) {
    ScriptedServer embeddings;  // stalls every embedding request until released
    // Up to six embedding requests stall until release.
    for (int i = 0; i < 6; ++i) embeddings.add(Reply::stall_before_head());
    start();
    sign_in();
    ASSERT_EQ(ok("kb_inject_master_key"), json(true));
    configure(embeddings.url("/v1"));
    const std::string kb = ok("kb_create_knowledge_base", {{"body", {{"name", "等待"}}}})["id"];

    // Builds the app's command table over registry_, so the Dispatcher reaches the kb commands as
    // a page would.
    qv::shell::CommandRegistry app_commands, plugins;
    qv::app::install_app_commands(app_commands, registry_, state_);
    // Two threads, fewer than the four imports about to wait.
    qv::shell::WorkerPool pool(2);
    qv::shell::Dispatcher dispatcher(qv::config::access_tables(), app_commands, plugins, pool);
    qv::shell::CallerContext caller{.window_label = "main", .webview_label = "main", .url = "", .local = true};

    std::mutex m;
    std::condition_variable cv;
    int imports_done = 0;
    std::optional<json> poll;
    // Each reply callback counts a finished import under the mutex.
    for (int i = 0; i < 4; ++i) {
        dispatcher.dispatch({{"cmd", "kb_import_article"},
                             {"args",
                              {{"kbId", kb},
                               {"body", {{"title", "t"}, {"content", "内容 " + std::to_string(i)}, {"content_type", "text"}}}}}},
                            caller, [&](json) {
                                std::lock_guard lock(m);
                                ++imports_done;
                                cv.notify_all();
                            });
    }
    // The request at index 3 arriving means all four imports are waiting at once, though the pool
    // has only two threads, so waiting imports do not hold pool threads.
    ASSERT_TRUE(embeddings.wait_request(3, 5s).has_value());  // all four imports are waiting
    dispatcher.dispatch({{"cmd", "kb_list_articles"}, {"args", {{"kbId", kb}}}}, caller, [&](json reply) {
        std::lock_guard lock(m);
        poll = std::move(reply);
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        // The poll must answer within five seconds while no import has finished.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return poll.has_value(); }));
        EXPECT_EQ(imports_done, 0);
    }
    EXPECT_EQ((*poll)["ok"], true) << poll->dump();
    embeddings.release();
    std::unique_lock lock(m);
    // Once released, every import completes.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return imports_done == 4; }));
}

}  // namespace
