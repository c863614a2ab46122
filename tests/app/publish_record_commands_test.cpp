// The publish record, dashboard and webhook forwarders against a scripted daemon: the request each
// sends, the text the page receives, and the readers' absent/null rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/command_table.hpp"
#include "commands/publish.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/scripted_server.hpp"
#include "json/codec.hpp"
#include "models/dashboard.hpp"
#include "models/record.hpp"
#include "models/webhook.hpp"
#include "shell/testing/fake_window_port.hpp"
#include "shell/testing/recording_event_sink.hpp"

using qv::test::Reply;
using qv::test::ScriptedServer;
using json = nlohmann::json;

namespace {

// Builds a 200 reply whose body is the success envelope: code 0, msg "ok", then whatever data_part
// appends. An empty data_part leaves the data key out, while `,"data":null` gives
// `{"code":0,"msg":"ok","data":null}`, so the cases below can tell an absent data from a null one.
Reply envelope(const std::string& data_part) { return Reply(200).body(R"({"code":0,"msg":"ok")" + data_part + "}"); }

// Each test gets a fresh scripted server, a registry holding only the record, dashboard and
// webhook commands over placeholders, and an app state aimed at that server.
class PublishRecordCommands : public ::testing::Test {
  protected:
    PublishRecordCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_publish_record_commands(registry_);
        qv::app::install_dashboard_commands(registry_);
        qv::app::install_webhook_commands(registry_);
        // Port and token go through the state's guarded server data. Every request below is then
        // expected to carry "tok", and clearing the token later makes the commands refuse.
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = server_.port();
            d.token = "tok";
        });
    }
    // The lookup is dereferenced unchecked, so the name must be a registered command. A failed
    // invoke carries its message as a JSON string, which is parsed and prefixed with "error: ", so
    // success and failure compare as the same kind of text.
    std::string text_of(const char* name, const std::string& args) {
        auto r = registry_.invoke(*qv::app::find_command(name), args, state_);
        return r ? r->str() : "error: " + json::parse(r.error()).get<std::string>();
    }

    ScriptedServer server_;
    qv::app::CommandRegistry registry_;
    qv::app::AppState state_;
};

TEST_F(PublishRecordCommands, EachCommandSendsItsRequestAndShapesItsReply) {
    // The trailing "x" is not a bind field; the expected POST body drops it and keeps the five
    // known keys in order.
    const std::string bind = R"({"work_id":"w","work_url":"","candidate_id":0,"ack_unverified":true,"expected_version":3,"x":1})";
    // The url keeps its surrounding spaces in the sent body, and "extra" is dropped the same way.
    const std::string webhook = R"({"enabled":true,"provider":"feishu","url":" u ","secret":"s","extra":1})";
    struct Case {
        const char* command;
        std::string args;
        std::string data;  // the envelope's data part
        std::string method;
        std::string target;
        std::string body;  // of the request
        std::string reply;
    };
    // With no data at all the record list gives `{"list":[],"pager":null}`, but a data object
    // without a list gives "list":null. recordType is sent as `type`, size defaults to 10 and
    // current to 1, so `{"status":0,"size":-1}` becomes `status=0&size=-1&current=1`, and "a b" is
    // sent as `a%20b`. A null record info gives "[]". Missing record fields come out as null,
    // dashboard fields as zeros and webhook strings as "". A dashboard section given as an array
    // is read by position, and the largest u64 id survives the round trip.
    const Case cases[] = {
        {"get_publish_records", "{}", "", "GET", "/record/list?size=10&current=1", "", R"({"list":[],"pager":null})"},
        {"get_publish_records", R"({"status":4,"recordType":1,"size":12,"current":2})",
         R"(,"data":{"pager":{"total":3}})", "GET", "/record/list?status=4&type=1&size=12&current=2", "",
         R"({"list":null,"pager":{"total":3,"size":null,"current":null}})"},
        {"get_publish_records", R"({"status":0,"size":-1})", R"(,"data":{"list":[{"id":1,"zz":2,"status":3}]})", "GET",
         "/record/list?status=0&size=-1&current=1", "",
         R"({"list":[{"id":1,"created_at":null,"updated_at":null,"content_id":null,"publish_type":null,"status":3,"since":null}],"pager":null})"},
        {"get_record_info", R"({"prid":7})", R"(,"data":null)", "GET", "/record/info/7", "", "[]"},
        {"delete_record", R"({"prid":-2})", R"(,"data":{"x":1})", "DELETE", "/record/delete/-2", "", "null"},
        {"get_record_metric_history", R"({"rid":5})", "", "GET", "/record/metrics/history/5", "", "[]"},
        {"get_record_metric_history", R"({"rid":5,"range":"30d","bucket":"a b"})",
         R"(,"data":[{"timestamp":"2026-01-02","like_num":4}])", "GET",
         "/record/metrics/history/5?range=30d&bucket=a%20b", "",
         R"([{"timestamp":"2026-01-02","read_num":null,"comment_num":null,"share_num":null,"collect_num":null,"like_num":4}])"},
        {"bind_record_identity", R"({"rid":5,"request":)" + bind + "}", "", "POST", "/record/identity/bind/5",
         R"({"work_id":"w","work_url":"","candidate_id":0,"ack_unverified":true,"expected_version":3})", "null"},
        {"retry_record_metrics", R"({"rid":5})", "", "POST", "/record/metrics/retry/5", "{}", "null"},
        {"retry_record_identity", R"({"rid":5})", "", "POST", "/record/identity/retry/5", "{}", "null"},
        {"get_identity_candidates", R"({"rid":5})",
         R"(,"data":[{"work_id":"w","confidence":9,"source":"s","verifiable":true,"verified":false}])", "GET",
         "/record/identity/candidates/5", "",
         R"([{"id":null,"record_info_id":null,"work_id":"w","work_url":null,"confidence":9,"source":"s","verifiable":true,"verified":false}])"},
        {"get_dashboard", "{}", R"(,"data":{"account_data":{"count":3},"zz":{}})", "GET", "/home/dashboard", "",
         R"({"article_data":{"count":0,"published":0,"new_week":0,"pub_week":0},"account_data":{"count":3,"logged":0,"plat_count":0},)"
         R"("publish_data":{"count":0,"success":0,"part_success":0,"failed":0},"record_data":{"read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":0}})"},
        {"get_overview", "{}", R"(,"data":{"chart_data":[{"like_num":-2}]})", "GET", "/home/overview", "",
         R"({"record_data":{"read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":0},)"
         R"("chart_data":[{"date":"","read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":-2}]})"},
        {"get_webhook_config", "{}", "", "GET", "/webhook/config", "",
         R"({"id":null,"enabled":false,"provider":"","url":"","secret":""})"},
        {"get_webhook_config", "{}", R"(,"data":{"id":18446744073709551615,"enabled":true,"provider":"telegram"})", "GET",
         "/webhook/config", "", R"({"id":18446744073709551615,"enabled":true,"provider":"telegram","url":"","secret":""})"},
        {"get_dashboard", "{}", R"(,"data":{"publish_data":[9223372036854775807,1]})", "GET", "/home/dashboard", "",
         R"({"article_data":{"count":0,"published":0,"new_week":0,"pub_week":0},"account_data":{"count":0,"logged":0,"plat_count":0},)"
         R"("publish_data":{"count":9223372036854775807,"success":1,"part_success":0,"failed":0},"record_data":{"read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":0}})"},
        {"save_webhook_config", R"({"body":)" + webhook + "}", R"(,"data":{"id":4,"enabled":true,"provider":"feishu"})",
         "POST", "/webhook/config", R"({"enabled":true,"provider":"feishu","url":" u ","secret":"s"})",
         R"({"id":4,"enabled":true,"provider":"feishu","url":"","secret":""})"},
        {"test_webhook", "{}", "", "POST", "/webhook/test", "{}", "null"},
    };
    // wait_request takes a request's index in arrival order, so each case must cause exactly one
    // request for the next index to line up.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // The reply is queued before the call so the command's one request finds it.
        server_.add(envelope(c.data));
        EXPECT_EQ(text_of(c.command, c.args), c.reply);
        auto req = server_.wait_request(seen++, std::chrono::seconds(2));
        ASSERT_TRUE(req);
        EXPECT_EQ(req->method, c.method);
        EXPECT_EQ(req->target, c.target);
        EXPECT_EQ(req->body, c.body);
        // The token is sent as stored, with nothing in front of it.
        EXPECT_EQ(req->header("Authorization"), "tok");
    }
}

TEST_F(PublishRecordCommands, FailuresReachThePageAsText) {
    struct Case {
        const char* command;
        std::string args;
        std::string reply;  // whole body
        std::string error_start;
    };
    // The first case is refused while its arguments are read, so nothing is sent. The second
    // carries a non-zero code whose msg becomes the text. Values the readers refuse, such as
    // status 300, a null logged, a null chart list, a fractional confidence or a null enabled,
    // give the parse-failure prefix plus the reader's detail. A webhook save answered with code
    // 200 reports its own fixed message, not the reply's msg.
    const Case cases[] = {
        {"bind_record_identity", R"({"rid":1,"request":{"code":500}})", R"({"code":409,"msg":"记录已被后台更新，请刷新后重试"})",
         "error: invalid args `request`"},
        {"bind_record_identity", R"({"rid":1,"request":{"work_id":"w","work_url":"","candidate_id":0,"ack_unverified":false,"expected_version":1}})",
         R"({"code":409,"msg":"记录已被后台更新，请刷新后重试"})", "error: 记录已被后台更新，请刷新后重试"},
        {"get_publish_records", "{}", R"({"code":0,"msg":"ok","data":{"list":[{"status":300}]}})",
         "error: 响应解析失败: "},
        {"get_dashboard", "{}", R"({"code":0,"msg":"ok","data":{"account_data":{"logged":null}}})", "error: 响应解析失败: "},
        {"get_overview", "{}", R"({"code":0,"msg":"ok","data":{"chart_data":null}})", "error: 响应解析失败: "},
        {"get_identity_candidates", R"({"rid":1})", R"({"code":0,"msg":"ok","data":[{"work_id":"w","confidence":1.5}]})",
         "error: 响应解析失败: "},
        {"get_webhook_config", "{}", R"({"code":0,"msg":"ok","data":{"enabled":null,"provider":""}})", "error: 响应解析失败: "},
        {"save_webhook_config", R"({"body":{"enabled":true,"provider":"","url":"","secret":""}})",
         R"({"code":200,"msg":"ok"})", "error: 保存 Webhook 配置失败"},
        {"get_record_info", R"({"prid":1})", R"({"code":500,"msg":"服务繁忙"})", "error: 服务繁忙"},
        {"get_record_info", R"({"prid":1})", R"({"code":0,"msg":"ok","data":[{"id":1},[1]]})",
         "error: 响应解析失败: invalid length 1, expected struct RecordInfo with 44 elements"},
        // The dashboard's absent keys take zeros, but a key that is there must hold its type.
        {"get_dashboard", "{}", R"({"code":0,"msg":"ok","data":{"article_data":{"count":"3"}}})", "error: 响应解析失败: "},
        {"get_dashboard", "{}", R"({"code":0,"msg":"ok","data":{"publish_data":{"count":1.5}}})", "error: 响应解析失败: "},
        {"get_dashboard", "{}", R"({"code":0,"msg":"ok","data":{"record_data":5}})", "error: 响应解析失败: "},
        {"get_dashboard", "{}", R"({"code":0,"msg":"ok","data":{"account_data":{"count":9223372036854775808}}})",
         "error: 响应解析失败: "},
        {"get_dashboard", "{}", R"({"code":0,"msg":"ok","data":{"account_data":[1,2,3,4]}})", "error: 响应解析失败: "},
        // The data is read before the code is looked at.
        {"get_dashboard", "{}", R"({"code":500,"msg":"坏","data":{"account_data":{"count":"x"}}})", "error: 响应解析失败: "},
        {"get_overview", "{}", R"({"code":500,"msg":" 服务繁忙 ","data":{}})", "error:  服务繁忙 "},
        // Only the webhook's `id` may be null; `enabled` and `provider` are required.
        {"get_webhook_config", "{}", R"({"code":0,"msg":"ok","data":{"provider":"feishu"}})", "error: 响应解析失败: "},
        {"get_webhook_config", "{}", R"({"code":0,"msg":"ok","data":{"enabled":true}})", "error: 响应解析失败: "},
        {"get_webhook_config", "{}", R"({"code":0,"msg":"ok","data":{"enabled":true,"provider":"","url":null}})",
         "error: 响应解析失败: "},
        {"get_webhook_config", "{}", R"({"code":0,"msg":"ok","data":{"id":-1,"enabled":true,"provider":""}})",
         "error: 响应解析失败: "},
        {"get_webhook_config", "{}", R"({"code":0,"msg":"ok","data":{"id":1.5,"enabled":true,"provider":""}})",
         "error: 响应解析失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Only the argument refusals send nothing; they are recognised by the "invalid args" text
        // of their expected error.
        const bool refused_before_sending = c.error_start.find("invalid args") != std::string::npos;
        const int before = server_.connections();
        // A reply is queued only for cases that reach the server, so no unused reply lingers for a
        // later case.
        if (!refused_before_sending) server_.add(Reply(200).body(c.reply));
        const std::string got = text_of(c.command, c.args);
        // Compared by prefix because parse failures end in the reader's own detail.
        EXPECT_TRUE(got.starts_with(c.error_start)) << got;
        if (refused_before_sending) {
            EXPECT_EQ(server_.connections(), before);
        }
    }
    // With the token cleared, the dashboard call reports that the daemon has not started instead
    // of any reply text.
    state_.server_data.with([](qv::app::ServerData& d) { d.token.reset(); });
    EXPECT_EQ(text_of("get_dashboard", "{}"), "error: quorvane_server进程未启动，请按下方提示操作");
}

TEST(RecordInfoRecord, ReadsEveryShapeAndWritesAll44Keys) {
    using qv::app::RecordInfo;
    // The first element shows an unknown key ignored, metrics_status given as a one-key object
    // with a null value, and setting keys out of order. The second shows an empty and an
    // unrecognised status both read as Unknown, and a null success accepted.
    auto r = qv::json::read<std::vector<RecordInfo>>(
        R"([{"id":1,"identity_status":"CONFIRMED","metrics_status":{"FRESH":null},"setting":{"b":1,"a":2},"extra":[1]},)"
        R"({"identity_status":"","metrics_status":"NEW_NAME","success":null}])");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].identity_status, qv::app::IdentityStatus::Confirmed);
    EXPECT_EQ((*r)[0].metrics_status, qv::app::MetricsStatus::Fresh);
    EXPECT_EQ((*r)[1].identity_status, qv::app::IdentityStatus::Unknown);
    EXPECT_EQ((*r)[1].metrics_status, qv::app::MetricsStatus::Unknown);
    // Writing emits every field in declaration order, nulls included, so the text starts with id
    // and created_at and ends with setting, reason and account. The setting object comes out with
    // sorted keys, and the unknown "extra" is not kept.
    const std::string written = qv::json::write((*r)[0]);
    EXPECT_TRUE(written.starts_with(R"({"id":1,"created_at":null,)")) << written;
    EXPECT_NE(written.find(R"("identity_status":"CONFIRMED")"), std::string::npos);
    EXPECT_NE(written.find(R"("metrics_status":"FRESH")"), std::string::npos);
    EXPECT_TRUE(written.ends_with(R"("setting":{"a":2,"b":1},"reason":null,"account":null})")) << written;
    EXPECT_EQ(json::parse(written).size(), 44u);
    EXPECT_EQ(written.find("extra"), std::string::npos);

    // Each of these must fail: a number for a status, publish_type 256 or -1, a repeated key, a
    // status object with a non-null value or with zero or two keys, a short positional array, 1.0
    // for an integer, 1 for a boolean, 0.5 for confidence, and a bare string.
    for (const char* bad : {R"({"identity_status":3})", R"({"publish_type":256})", R"({"id":1,"id":2})",
                            R"({"metrics_status":{"FRESH":1}})", R"([1,2])", R"({"version":1.0})",
                            R"({"publish_type":-1})", R"({"success":1})", R"({"identity_confidence":0.5})",
                            R"({"metrics_status":{}})", R"({"metrics_status":{"FRESH":null,"DUE":null}})", R"("x")"}) {
        EXPECT_FALSE(qv::json::read<RecordInfo>(bad)) << bad;
    }
    // A positional array of 44 nulls is read, so every field accepts null in that form.
    json all_null = json::array();
    for (int i = 0; i < 44; ++i) all_null.push_back(nullptr);
    EXPECT_TRUE(qv::json::read<RecordInfo>(all_null.dump()));
}

}  // namespace

namespace {

TEST(PublishWindow, OpensOnceThenRaisesAndTellsThePage) {
    qv::shell::testing::FakeWindowPort windows;
    qv::shell::testing::RecordingEventSink events;
    auto registry = qv::app::CommandRegistry::with_placeholders();
    qv::app::install_publish_window_command(registry, windows, events);
    qv::app::AppState state;
    auto call = [&](const std::string& args) {
        auto r = registry.invoke(*qv::app::find_command("open_publish_window"), args, state);
        // Unlike text_of above, a failure returns the bare message with no "error: " prefix.
        return r ? r->str() : json::parse(r.error()).get<std::string>();
    };
    // The first call opens the window with the content in its query string, percent-encoding "a&b
    // c" as `a%26b%20c`, and sends no event.
    EXPECT_EQ(call(R"({"contentId":42,"contentType":"a&b c"})"), "null");
    auto st = windows.state("publish-window");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->def.url, "publish-window?contentId=42&contentType=a%26b%20c");
    EXPECT_EQ(st->def.title, "发布内容");
    EXPECT_EQ(st->def.width, 960);
    EXPECT_EQ(st->def.min_height, 560);
    EXPECT_TRUE(events.sent().empty());

    // A second call while the window exists keeps the first URL. It tells the page through one
    // content-changed event instead, and the negative id is passed on unchanged.
    EXPECT_EQ(call(R"({"contentId":-1,"contentType":"video"})"), "null");
    EXPECT_EQ(windows.state("publish-window")->def.url, "publish-window?contentId=42&contentType=a%26b%20c");
    auto changed = events.named("publish:content-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload, json({{"contentId", -1}, {"contentType", "video"}}));

    // When focusing the existing window fails, the focus failure is nested inside the
    // window-operation failure, and no further content-changed event is sent.
    windows.fail("publish-window", "boom");
    EXPECT_EQ(call(R"({"contentId":1,"contentType":"video"})"), "窗口操作失败: 聚焦窗口失败: boom");
    EXPECT_EQ(events.named("publish:content-changed").size(), 1u);
}

}  // namespace
