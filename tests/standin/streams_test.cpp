#include "harness.hpp"

#include <thread>

namespace qv::test {
namespace {

// Each account gets a display name built from its id and null settings; the outer flags are the
// same in every body.
std::string publish_body(const std::vector<std::int64_t>& ids) {
    json accounts = json::array();
    for (auto id : ids) accounts.push_back({{"id", id}, {"platName", "平台 - " + std::to_string(id)}, {"settings", nullptr}});
    return json{{"headless", true}, {"syncDraft", false}, {"closeBrowser", true}, {"postAccounts", accounts}}.dump();
}

const json kFast = {{"step_ms", 20}};

TEST(StandinPublish, EachAccountGetsInfoThenSuccessOrErrorThenOneFinish) {
    StandIn s(kFast);
    // This remark makes account 2's publish end in error while account 1 succeeds.
    s.ok("POST", "/account/setRemark/2", {{"remark", "will fail here"}});
    auto r = s.stream("POST", "/sse/article/2", publish_body({1, 2}), [](const std::string&) { return false; });
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.ended) << r.text;
    auto blocks = parse_blocks(r.text);
    std::vector<std::string> names;
    for (const auto& b : blocks) names.push_back(b.event);
    // Each account gets two info events and then success or error; a single finish follows, and
    // its res array lists the outcomes in account order.
    EXPECT_EQ(names, (std::vector<std::string>{"info", "info", "success", "info", "info", "error", "finish"}));
    EXPECT_EQ(json::parse(blocks[2].data).at("id"), 1);
    EXPECT_EQ(json::parse(blocks[5].data).at("id"), 2);
    json finish = json::parse(blocks.back().data);
    EXPECT_EQ(finish.at("res"), json::array({true, false}));
    EXPECT_TRUE(finish.at("msg").is_string());

    // The record: partly successful, one result per account, the article marked published.
    json records = s.ok("GET", "/record/list?size=5&current=1");
    const json& record = records.at("list").at(0);
    EXPECT_EQ(record.at("content_id"), 2);
    // status 3 is the record status this one-success, one-failure run produces.
    EXPECT_EQ(record.at("status"), 3);
    json infos = s.ok("GET", "/record/info/" + std::to_string(record["id"].get<std::int64_t>()));
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].at("success"), true);
    EXPECT_EQ(infos[1].at("success"), false);
    EXPECT_FALSE(infos[1].at("reason").get<std::string>().empty());
    EXPECT_EQ(infos[0].at("account").at("platform").at("plat_type"), "wechat");
    // Publishing moves the article itself to status 2.
    EXPECT_EQ(s.ok("GET", "/article/get/2").at("status"), 2);
    EXPECT_EQ(s.ok("GET", "/home/dashboard").at("publish_data").at("part_success"), 1);
}

TEST(StandinPublish, RefusesBadRequestsWithAStatus) {
    StandIn s(kFast);
    // An empty account list, a content kind other than article and an unknown content id are each
    // refused before any event, with 400, 400 and 404.
    auto none = s.stream("POST", "/sse/article/1", publish_body({}), [](const std::string&) { return false; });
    EXPECT_EQ(none.status, 400);
    auto kind = s.stream("POST", "/sse/podcast/1", publish_body({1}), [](const std::string&) { return false; });
    EXPECT_EQ(kind.status, 400);
    auto missing = s.stream("POST", "/sse/article/999", publish_body({1}), [](const std::string&) { return false; });
    EXPECT_EQ(missing.status, 404);
}

TEST(StandinRecordsAfterPublish, IdentityBindRefusesAStaleVersionAndMetricsGrow) {
    StandIn s(kFast);
    auto r = s.stream("POST", "/sse/article/1", publish_body({1}), [](const std::string&) { return false; });
    ASSERT_TRUE(r.ended);
    // The first entry of a size-1 page is taken as this publish's record; its info entries carry
    // per-account ids and versions.
    const std::int64_t prid = s.ok("GET", "/record/list?size=1&current=1").at("list").at(0).at("id");
    json info = s.ok("GET", "/record/info/" + std::to_string(prid)).at(0);
    const std::int64_t rid = info.at("id");
    EXPECT_EQ(info.at("identity_status"), "PENDING");
    // expected_version is the version just read. The first bind changes the record, so sending the
    // same body again is refused as stale.
    json bind = {{"work_id", "w1"}, {"work_url", ""}, {"candidate_id", 0}, {"ack_unverified", true}, {"expected_version", info.at("version")}};
    s.ok("POST", "/record/identity/bind/" + std::to_string(rid), bind);
    // call rather than ok, because the stale bind comes back as an error envelope.
    json stale = s.call("POST", "/record/identity/bind/" + std::to_string(rid), bind);
    EXPECT_NE(stale.at("msg").get<std::string>().find("已被后台更新"), std::string::npos);
    // After the bind and a metrics retry, identity reads CONFIRMED and metrics reads FRESH, with a
    // positive read count.
    s.ok("POST", "/record/metrics/retry/" + std::to_string(rid));
    info = s.ok("GET", "/record/info/" + std::to_string(prid)).at(0);
    EXPECT_EQ(info.at("identity_status"), "CONFIRMED");
    EXPECT_EQ(info.at("metrics_status"), "FRESH");
    EXPECT_GT(info.at("read_num").get<std::int64_t>(), 0);
    json history = s.ok("GET", "/record/metrics/history/" + std::to_string(rid) + "?range=30d&bucket=day");
    // range=30d with bucket=day gives 30 points, and the last one matches the current read count.
    ASSERT_EQ(history.size(), 30u);
    EXPECT_EQ(history.back().at("read_num"), info.at("read_num"));
    s.ok("POST", "/record/identity/retry/" + std::to_string(rid));
    EXPECT_EQ(s.ok("GET", "/record/identity/candidates/" + std::to_string(rid)).size(), 2u);
    s.ok("DELETE", "/record/delete/" + std::to_string(prid));
    // Deleting the publish record also empties its per-account info.
    EXPECT_TRUE(s.ok("GET", "/record/info/" + std::to_string(prid)).empty());
    EXPECT_EQ(s.ok("GET", "/home/overview").at("chart_data").size(), 7u);
}

TEST(StandinListen, SendsHeartbeatsAndForwardsEvents) {
    StandIn s;
    std::string text;
    // The reader stops once two heartbeats and a sync event have arrived, or after 8 s.
    std::thread reader([&] {
        text = s.stream("GET", "/sse/listen", "", [](const std::string& t) {
                    int beats = 0;
                    for (const auto& b : parse_blocks(t)) beats += b.event == "heartbeat";
                    return beats >= 2 && has_event(t, "sync");
                }, 8s).text;
    });
    // The pause lets the listen connection subscribe first; the hub only queues events for
    // subscribers that already exist, so an earlier emit would be lost.
    std::this_thread::sleep_for(300ms);
    s.ok("POST", "/standin/emit", {{"event", "sync"}, {"data", "同步完成"}});
    reader.join();
    int beats = 0;
    for (const auto& b : parse_blocks(text)) beats += b.event == "heartbeat";
    EXPECT_GE(beats, 2);
    EXPECT_TRUE(has_event(text, "sync")) << text;
}

TEST(StandinListen, AccountLoggedOutDuringPublishIsAnnounced) {
    StandIn s(kFast);
    // The "logout" remark makes account 1 log out during its publish.
    s.ok("POST", "/account/setRemark/1", {{"remark", "logout"}});
    json logout;
    std::thread reader([&] {
        auto r = s.stream("GET", "/sse/listen", "", [](const std::string& t) { return has_event(t, "logout"); }, 8s);
        for (const auto& b : parse_blocks(r.text))
            if (b.event == "logout") logout = json::parse(b.data);
    });
    std::this_thread::sleep_for(300ms);
    auto r = s.stream("POST", "/sse/article/1", publish_body({1}), [](const std::string&) { return false; });
    reader.join();
    EXPECT_TRUE(has_event(r.text, "error"));
    // The logout event names the account; the account list afterwards shows it logged out.
    EXPECT_EQ(logout.at("name"), "技术小站");
    EXPECT_EQ(s.ok("GET", "/account/list").at(0).at("login"), false);
}

}  // namespace
}  // namespace qv::test
