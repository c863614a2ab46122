// The request records of the kb_ commands: what the page passes, the exact request the service
// gets, or the exact refusal with nothing sent.
#include <gtest/gtest.h>

#include <string>

#include "commands/command_table.hpp"
#include "commands/kb.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/scripted_server.hpp"
#include "shell/testing/recording_event_sink.hpp"

using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

// The kb_ commands are installed over a registry that starts with placeholders, so each call below
// reaches the real kb_ handler through the same invoke path the page uses, with its own sink, task
// threads and state.
class KbRecords : public ::testing::Test {
protected:
    // install_kb_commands is handed sink_ and tasks_. Both are declared above registry_, so they
    // are built before it and destroyed after it.
    KbRecords() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_kb_commands(registry_, sink_, tasks_);
    }

    // find_command is dereferenced without a check, so name must be a command in the table. The
    // args text goes to invoke as written, and parsed yields either the result value or the
    // refusal. The tests compare refusals as JSON text, quotes included.
    std::expected<nlohmann::json, std::string> call(const std::string& name, const std::string& args) {
        return qv::test::parsed(registry_.invoke(*qv::app::find_command(name), args, state_));
    }

    // Port and token are both rewritten inside one with() call, so a later connect points the
    // commands fully at a new server. Every request must carry this token in Authorization.
    void connect(const ScriptedServer& server) {
        state_.kb_data.with([&](qv::app::KbServerData& d) {
            d.port = server.port();
            d.token = "kb-token";
        });
    }

    qv::shell::testing::RecordingEventSink sink_;
    qv::TaskThreads tasks_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

// request_line is matched against the method, one space and the target, so query strings and
// percent-escapes are part of the match. An empty body means the request must carry none, and the
// Content-Type check is then skipped.
struct Sent {
    const char* command;
    const char* args;
    const char* request_line;  // method and target
    const char* body;          // exact bytes; empty for none
};

// Bodies are compared byte for byte. A typed record is therefore written in its own field order
// with defaults filled in, not in the page's key order. For example, update args with description
// before name still send name first, and a create with only name adds description as an empty
// string.
TEST_F(KbRecords, WritersSendEveryKeyInOrder) {
    // There are four kinds of case. Typed records default their absent fields and drop unknown
    // keys. Free payloads pass through verbatim, even null. Query objects become pairs. Ids are
    // percent-encoded into one segment, so "a/b?c" becomes a%2Fb%3Fc.
    const Sent cases[] = {
        {"kb_create_knowledge_base", R"({"body":{"name":"A"}})", "POST /api/v1/knowledge-bases",
         R"({"name":"A","description":""})"},
        {"kb_update_knowledge_base", R"({"id":"kb_1","body":{"description":"d","name":"N"}})",
         "PUT /api/v1/knowledge-bases/kb_1", R"({"name":"N","description":"d"})"},
        // The chunk values of an article import are left out unless given.
        {"kb_import_article", R"({"kbId":"kb_1","body":{"title":"t","content":"c","content_type":"text"}})",
         "POST /api/v1/knowledge-bases/kb_1/articles", R"({"title":"t","content":"c","content_type":"text"})"},
        {"kb_import_article",
         R"({"kbId":"kb_1","body":{"title":"t","content":"c","content_type":"markdown","chunk_size":null,"chunk_overlap":null}})",
         "POST /api/v1/knowledge-bases/kb_1/articles", R"({"title":"t","content":"c","content_type":"markdown"})"},
        {"kb_import_article",
         R"({"kbId":"kb_1","body":{"chunk_overlap":0,"title":"t","content":"c","content_type":"html","chunk_size":0}})",
         "POST /api/v1/knowledge-bases/kb_1/articles",
         R"({"title":"t","content":"c","content_type":"html","chunk_size":0,"chunk_overlap":0})"},
        {"kb_import_article_url", R"({"kbId":"kb_1","body":{"url":"https://x.test/a"}})",
         "POST /api/v1/knowledge-bases/kb_1/articles/import-url",
         R"({"url":"https://x.test/a","title":"","content_type":"","chunk_size":0,"chunk_overlap":0})"},
        // camelCase keys are no record keys: ignored, the field keeps its default.
        {"kb_create_feed", R"({"kbId":"kb_1","body":{"url":"u","fetchNow":true,"chunkSize":5}})",
         "POST /api/v1/knowledge-bases/kb_1/feeds",
         R"({"url":"u","title":"","description":"","interval_minutes":0,"fetch_now":false,"chunk_size":0,"chunk_overlap":0})"},
        {"kb_fetch_feed", R"({"kbId":"kb_1","feedId":"feed_2","body":{}})",
         "POST /api/v1/knowledge-bases/kb_1/feeds/feed_2/fetch", R"({"chunk_size":0,"chunk_overlap":0})"},
        {"kb_set_feed_enabled", R"({"kbId":"kb_1","feedId":"feed_2","enabled":true})",
         "PUT /api/v1/knowledge-bases/kb_1/feeds/feed_2/enabled", R"({"enabled":true})"},
        {"kb_rebuild_indexes", R"({"newDim":-5})", "POST /api/v1/system/rebuild-indexes", R"({"new_dim":-5})"},
        {"kb_create_llm_config", R"({"body":{}})", "POST /api/v1/config/llm",
         R"({"id":"","provider":"","api_key":"","base_url":"","model":"","embed_provider":"","embed_api_key":"",)"
         R"("embed_base_url":"","embed_model":"","embed_dim":0,"image_provider":"","image_api_key":"",)"
         R"("image_base_url":"","image_model":"","max_context":0})"},
        {"kb_test_llm", R"({"payload":{"max_context":8192,"provider":"mock","embed_dim":1024,"model":"m"}})",
         "POST /api/v1/config/llm/test",
         R"({"id":"","provider":"mock","api_key":"","base_url":"","model":"m","embed_provider":"","embed_api_key":"",)"
         R"("embed_base_url":"","embed_model":"","embed_dim":1024,"image_provider":"","image_api_key":"",)"
         R"("image_base_url":"","image_model":"","max_context":8192})"},
        {"kb_discover_llm_models", R"({"payload":{"base_url":"b","provider":"openai"}})",
         "POST /api/v1/config/llm/models", R"({"provider":"openai","api_key":"","base_url":"b"})"},
        {"kb_activate_llm_config", R"({"id":"llm_1"})", "POST /api/v1/config/llm/llm_1/activate", "{}"},
        // Free payloads go out exactly as the page wrote them: key order, spacing of numbers, null.
        {"kb_create_prompt", R"({"payload":{"template":"x","name":"n","n":1.50}})", "POST /api/v1/prompts",
         R"({"template":"x","name":"n","n":1.50})"},
        {"kb_create_prompt", R"({"payload":null})", "POST /api/v1/prompts", "null"},
        {"kb_search", R"({"kbId":"kb_1","payload":{"query":"q","top_k":5,"threshold":0}})",
         "POST /api/v1/knowledge-bases/kb_1/search", R"({"query":"q","top_k":5,"threshold":0})"},
        // The history filter as query pairs in a fixed order; the totals never get paging.
        {"kb_list_generations",
         R"({"query":{"size":10,"current":2,"since":"86400","status":"ok","type":"title","knowledge_base_id":"kb_1"}})",
         "GET /api/v1/generations?knowledge_base_id=kb_1&type=title&status=ok&since=86400&current=2&size=10", ""},
        {"kb_generation_stats", R"({"query":{"type":"title","current":3}})", "GET /api/v1/generations/stats?type=title",
         ""},
        {"kb_generation_stats", R"({"query":{}})", "GET /api/v1/generations/stats", ""},
        {"kb_list_generations", R"({"query":{"since":""}})", "GET /api/v1/generations?since=", ""},
        {"kb_list_articles", R"({"kbId":"kb_1","page":2,"pageSize":20})",
         "GET /api/v1/knowledge-bases/kb_1/articles?current=2&size=20", ""},
        {"kb_list_articles", R"({"kbId":"kb_1","page":null})", "GET /api/v1/knowledge-bases/kb_1/articles", ""},
        // The page number and size never refuse the call: a value that is no 32-bit integer is left out.
        {"kb_list_articles", R"({"kbId":"kb_1","page":"2","pageSize":1.5})", "GET /api/v1/knowledge-bases/kb_1/articles",
         ""},
        {"kb_list_articles", R"({"kbId":"kb_1","page":3,"pageSize":{"n":20},"page":4})",
         "GET /api/v1/knowledge-bases/kb_1/articles", ""},
        {"kb_list_articles", R"({"kbId":"kb_1","page":2,"pageSize":4294967296})",
         "GET /api/v1/knowledge-bases/kb_1/articles?current=2", ""},
        {"kb_list_feeds", R"({"kbId":"kb_1","current":0,"size":0})",
         "GET /api/v1/knowledge-bases/kb_1/feeds?current=0&size=0", ""},
        // Ids from the page are one path segment each: "/" and "?" cannot reach another route.
        {"kb_delete_prompt", R"({"id":"a/b?c"})", "DELETE /api/v1/prompts/a%2Fb%3Fc", ""},
        {"kb_get_article_status", R"({"kbId":"kb 1","articleId":"../x"})",
         "GET /api/v1/knowledge-bases/kb%201/articles/..%2Fx/status", ""},
        {"kb_delete_llm_config", R"({"id":"llm_1?all=1"})", "DELETE /api/v1/config/llm/llm_1%3Fall%3D1", ""},
    };
    for (const Sent& c : cases) {
        // A fresh server per case keeps request index 0 meaning this case's request. Its one
        // scripted reply is a success envelope, so the call cannot fail on the answer.
        ScriptedServer server;
        server.add(Reply(200).body(R"({"code":200,"msg":"ok","data":null})"));
        connect(server);
        auto got = call(c.command, c.args);
        // ASSERT stops the whole loop at the first failing case. The message names the command and
        // args because all cases share one test.
        ASSERT_TRUE(got.has_value()) << c.command << " " << c.args << ": " << got.error();
        auto req = server.wait_request(0, 2s);
        ASSERT_TRUE(req.has_value()) << c.command;
        EXPECT_EQ(req->method + " " + req->target, c.request_line) << c.args;
        EXPECT_EQ(req->body, c.body) << c.command << " " << c.args;
        // The token goes into Authorization as stored, with no scheme prefix.
        EXPECT_EQ(req->header("Authorization"), "kb-token");
        // Only cases with a body are checked for the JSON content type; the GET and DELETE cases
        // send none.
        if (!std::string(c.body).empty()) {
            EXPECT_EQ(req->header("Content-Type"), "application/json");
        }
    }
}

// A null text means the exact message is not pinned, and only the common prefix and the command
// name are checked. Otherwise the refusal must match as JSON string text, quotes included.
struct Refused {
    const char* command;
    const char* args;
    const char* text;  // the rejection as the page gets it (a JSON string)
};

// Every case is refused while the arguments are parsed. The cases cover missing required fields or
// keys, null for a plain string, a string where a bool or number is wanted, 90.5 for an integer,
// and values outside i32 or u32 such as 3000000000 or -1.
TEST_F(KbRecords, MalformedRecordsAreRefusedBeforeAnythingIsSent) {
    const Refused cases[] = {
        {"kb_create_knowledge_base", R"({"body":{"description":"d"}})",
         R"("invalid args `body` for command `kb_create_knowledge_base`: missing field `name`")"},
        {"kb_create_knowledge_base", R"({"body":{"name":null}})", nullptr},
        {"kb_import_article", R"({"kbId":"k","body":{"title":"t","content":"c"}})",
         R"("invalid args `body` for command `kb_import_article`: missing field `content_type`")"},
        {"kb_import_article_url", R"({"kbId":"k","body":{"url":"u","chunk_size":null}})", nullptr},
        {"kb_create_feed", R"({"kbId":"k","body":{"url":"u","fetch_now":"true"}})", nullptr},
        {"kb_create_feed", R"({"kbId":"k","body":{"url":"u","interval_minutes":90.5}})", nullptr},
        {"kb_fetch_feed", R"({"kbId":"k","feedId":"f"})",
         R"("invalid args `body` for command `kb_fetch_feed`: command kb_fetch_feed missing required key body")"},
        {"kb_test_llm", R"({"body":{}})",
         R"("invalid args `payload` for command `kb_test_llm`: command kb_test_llm missing required key payload")"},
        {"kb_create_llm_config", R"({"body":{"embed_dim":3000000000}})",
         R"("invalid args `body` for command `kb_create_llm_config`: invalid value: integer `3000000000`, expected i32 for field `embed_dim`")"},
        {"kb_discover_llm_models", R"({"payload":"openai"})", nullptr},
        {"kb_generation_stats", R"({"query":{"since":86400}})", nullptr},
        {"kb_list_generations", R"({"query":{"current":-1}})",
         R"("invalid args `query` for command `kb_list_generations`: invalid value: integer `-1`, expected u32 for field `current`")"},
        {"kb_rebuild_indexes", R"({"newDim":"0"})", nullptr},
    };
    // One server serves all cases and has no reply scripted. Any request would therefore show up
    // in its connection count, which is checked after the loop.
    ScriptedServer server;
    connect(server);
    for (const Refused& c : cases) {
        auto got = call(c.command, c.args);
        ASSERT_FALSE(got.has_value()) << c.command << " " << c.args;
        // got.error() is JSON text. Parsing it and taking a string also requires each refusal to
        // be a JSON string rather than an object.
        const std::string text = nlohmann::json::parse(got.error()).get<std::string>();
        EXPECT_TRUE(text.starts_with("invalid args `")) << text;
        // The command name sits in backticks, e.g. "for command `kb_fetch_feed`: ".
        EXPECT_NE(text.find(std::string("for command `") + c.command + "`: "), std::string::npos) << text;
        if (c.text != nullptr) {
            EXPECT_EQ(got.error(), c.text);
        }
    }
    // Zero connections across all cases shows that every refusal comes before any connection is
    // opened, not after a request fails.
    EXPECT_EQ(server.connections(), 0);
    // The record's expectation text names it; the failed rebuild claim is not left behind.
    auto not_object = call("kb_discover_llm_models", R"({"payload":"openai"})");
    // The call is repeated outside the loop because the nullptr cases do not pin their text. Only
    // the struct name is required here, so the rest of the parser's wording may change.
    EXPECT_NE(not_object.error().find("struct LLMModelsBody"), std::string::npos) << not_object.error();
    // This is read after all cases, so it covers the refused kb_rebuild_indexes with newDim "0".
    // The flag must be false again, or later rebuild calls on this state would be turned away as
    // already running.
    EXPECT_FALSE(state_.kb_rebuilding->load());
}

}  // namespace

namespace {

// The forwarding rule: the envelope decides, whatever the HTTP status; data passes unchanged.
TEST_F(KbRecords, EnvelopesBecomeResultsOrTheServicesText) {
    // want holds either the data value the call must return or the refusal as JSON string text.
    struct Case {
        Reply reply;
        std::expected<nlohmann::json, std::string> want;
    };
    // Codes 0 and 200 both count as success. An envelope without data returns null. Code 425
    // returns its msg as a quoted string, and an empty msg returns "". HTTP 500 with code 200
    // still returns data {"n":1}. A data object with ok false is returned unchanged.
    Case cases[] = {
        {Reply(200).body(R"({"code":0,"msg":"ok","data":[]})"), nlohmann::json::array()},
        {Reply(200).body(R"({"code":200,"msg":"ok"})"), nlohmann::json(nullptr)},
        {Reply(200).body(R"({"code":200,"msg":"ok","data":null})"), nlohmann::json(nullptr)},
        {Reply(200).body(R"({"code":425,"msg":"未配置 LLM；请先 POST /api/v1/config/llm"})"),
         std::unexpected(std::string(R"("未配置 LLM；请先 POST /api/v1/config/llm")"))},
        {Reply(200).body(R"({"code":500,"msg":""})"), std::unexpected(std::string(R"("")"))},
        {Reply(500).body(R"({"code":200,"msg":"ok","data":{"n":1}})"), nlohmann::json{{"n", 1}}},
        // A provider that refuses the key is the test's answer, not a command failure.
        {Reply(200).body(R"({"code":200,"msg":"ok","data":{"ok":false,"code":4011,"kind":"auth","error":"bad key"}})"),
         nlohmann::json{{"ok", false}, {"code", 4011}, {"kind", "auth"}, {"error", "bad key"}}},
    };
    // kb_test_llm with an empty payload sends a full default record, so only the reply varies
    // between cases.
    for (auto& c : cases) {
        ScriptedServer server;
        server.add(c.reply);
        connect(server);
        EXPECT_EQ(call("kb_test_llm", R"({"payload":{}})"), c.want);
    }
    ScriptedServer empty;
    // A 401 with content-length framing and no scripted body leaves nothing to parse. The result
    // is a parse failure, not the HTTP status.
    empty.add(Reply(401).framing(Reply::Framing::content_length));
    connect(empty);
    auto parse = call("kb_generate_title", R"({"payload":{}})");
    ASSERT_FALSE(parse.has_value());
    // Only the prefix is fixed; what follows is the parser's own message.
    EXPECT_TRUE(parse.error().starts_with(R"("响应解析失败: )")) << parse.error();
}

}  // namespace
