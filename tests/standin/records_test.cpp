/*
 * Drives the server's record routes through `StandIn` and reads each change back. The routes cover
 * the user profile and settings, accounts with their categories and proxies, platforms and their
 * setting sets, the article save flow with its stream event, editor style, image host and webhook
 * settings, export and import, OAuth sign-in, document conversion and pasted images. The tests
 * rely on what a fresh home holds: the counts they check show two accounts, one proxy and one
 * setting set for platform 1, with id 1 as its default. `by_id` looks records up by id in the
 * returned lists.
 */
#include "harness.hpp"

#include <thread>

namespace qv::test {
namespace {

// Linear search that returns a pointer into `list`, or null when the id is absent. A record
// without an id compares as -1, and the list must outlive the pointer.
const json* by_id(const json& list, std::int64_t id) {
    for (const auto& r : list)
        if (r.value("id", std::int64_t{-1}) == id) return &r;
    return nullptr;
}

TEST(StandinRecords, UserProfileAndSystemSettings) {
    StandIn s;
    s.ok("POST", "/user/login", {{"code", "111111"}});
    s.ok("POST", "/user/name", {{"name", "新昵称"}});
    // The whole settings object is later compared with the one `/user/info` returns.
    json set = {{"watchEnable", true}, {"watchInterval", 45}, {"browserType", 3}, {"fingerBrowser", "/opt/fb"}, {"proxyCheckAddr", "https://check.example"}};
    s.ok("POST", "/user/set", set);
    // `browserType` 3 is accepted above, while 4 is refused.
    EXPECT_NE(s.call("POST", "/user/set", {{"browserType", 4}}).at("code"), 200);

    auto c = s.client();
    // The length is given explicitly, and the first four bytes are compared again when the avatar
    // is fetched back.
    httplib::MultipartFormDataItems items = {{"file", std::string("\x89PNG\r\n\x1a\nrest", 12), "avatar.png", ""}};
    auto up = c.Post("/user/avatar", items);
    ASSERT_TRUE(up);
    EXPECT_EQ(json::parse(up->body).at("code"), 200);

    json user = s.ok("GET", "/user/info");
    EXPECT_EQ(user.at("name"), "新昵称");
    EXPECT_EQ(user.at("set"), set);
    // The avatar address is served back without a token, as web views load it.
    std::string avatar = user.at("avatar");
    std::string prefix = "http://127.0.0.1:" + std::to_string(s.port());
    ASSERT_EQ(avatar.rfind(prefix, 0), 0u) << avatar;
    httplib::Client anon("127.0.0.1", s.port());
    auto img = anon.Get(avatar.substr(prefix.size()).c_str());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->status, 200);
    EXPECT_EQ(img->body.substr(0, 4), "\x89PNG");
    // An encoded "../" under /files must not reach the record file in the home folder.
    auto escape = anon.Get("/files/..%2Fstandin.json");
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->status, 404);
}

TEST(StandinRecords, AccountsCategoriesAndProxies) {
    StandIn s;
    json accounts = s.ok("GET", "/account/list");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_TRUE(accounts[0].at("platform").at("name").is_string());

    // Adds a signed-in account for platform 3, listed third.
    s.ok("POST", "/account/login/3", {{"proxy", "http://127.0.0.1:9"}});
    accounts = s.ok("GET", "/account/list");
    ASSERT_EQ(accounts.size(), 3u);
    const std::int64_t added = accounts[2]["id"];
    EXPECT_EQ(accounts[2].at("platform_id"), 3);
    EXPECT_EQ(accounts[2].at("login"), true);

    s.ok("POST", "/account/setRemark/" + std::to_string(added), {{"remark", "备注"}});
    s.ok("POST", "/account/setSort/" + std::to_string(added), {{"sort", 7}});
    // The fingerprint is sent as the string "42" and read back as the number 42.
    s.ok("POST", "/account/setFingerprint/" + std::to_string(added), {{"aid", added}, {"flags", {{"fingerprint", "42"}, {"lang", "zh-CN"}}}});
    s.ok("POST", "/proxy/create", {{"scheme", "socks5"}, {"host", "10.0.0.2"}, {"port", 1080}});
    json proxies = s.ok("GET", "/proxy/list");
    // One proxy existed before, so the new one is second in the list.
    ASSERT_EQ(proxies.size(), 2u);
    const std::int64_t pid = proxies[1]["id"];
    s.ok("POST", "/account/bind/proxy", {{"account_id", added}, {"proxy_id", pid}});
    json a = *by_id(s.ok("GET", "/account/list"), added);
    EXPECT_EQ(a.at("remark"), "备注");
    EXPECT_EQ(a.at("sort"), 7);
    EXPECT_EQ(a.at("fingerprint"), 42);
    EXPECT_EQ(a.at("flags").at("lang"), "zh-CN");
    EXPECT_EQ(a.at("proxy_id"), pid);
    s.ok("POST", "/account/unbind/proxy/" + std::to_string(added));
    EXPECT_TRUE(by_id(s.ok("GET", "/account/list"), added)->at("proxy_id").is_null());
    // Binding to a proxy id that does not exist is refused.
    EXPECT_NE(s.call("POST", "/account/bind/proxy", {{"account_id", added}, {"proxy_id", 999}}).at("code"), 200);

    // Categories: unique names, appending skips members, deleting accounts keeps the category.
    json cat = s.ok("POST", "/category/create", {{"name", "测试组"}, {"description", "d"}});
    const std::int64_t cid = cat.at("id");
    EXPECT_EQ(s.call("POST", "/category/create", {{"name", "测试组"}, {"description", ""}}).at("msg"), "分类名称已存在");
    // A 65-character name is refused.
    EXPECT_NE(s.call("POST", "/category/create", {{"name", std::string(65, 'a')}, {"description", ""}}).at("code"), 200);
    // Adding accounts 1 and `added` gives total 2, added 2. Adding account 1 again gives total 1,
    // skipped 1, and the member count stays 2.
    json counts = s.ok("POST", "/category/addAccounts/" + std::to_string(cid), {{"aids", {1, added}}});
    EXPECT_EQ(counts, (json{{"total", 2}, {"added", 2}, {"skipped", 0}}));
    counts = s.ok("POST", "/category/addAccounts/" + std::to_string(cid), {{"aids", {1}}});
    EXPECT_EQ(counts, (json{{"total", 1}, {"added", 0}, {"skipped", 1}}));
    EXPECT_EQ(by_id(s.ok("GET", "/category/list"), cid)->at("account_count"), 2);
    // An empty `cids` list removes account 1 from every category.
    s.ok("POST", "/category/setForAccount/1", {{"cids", json::array()}});
    EXPECT_TRUE(by_id(s.ok("GET", "/account/list"), 1)->at("categories").empty());
    // deleteAccounts removes the accounts themselves from the account list, while the category
    // stays.
    counts = s.ok("POST", "/category/deleteAccounts/" + std::to_string(cid), {{"aids", {added}}});
    EXPECT_EQ(counts, (json{{"total", 1}, {"deleted", 1}}));
    EXPECT_EQ(by_id(s.ok("GET", "/account/list"), added), nullptr);
    EXPECT_NE(by_id(s.ok("GET", "/category/list"), cid), nullptr);
    s.ok("DELETE", "/category/delete/" + std::to_string(cid));
    EXPECT_EQ(by_id(s.ok("GET", "/category/list"), cid), nullptr);

    // Proxies: check records a delay, files move them in and out.
    s.ok("POST", "/proxy/check/" + std::to_string(pid));
    EXPECT_GT(by_id(s.ok("GET", "/proxy/list"), pid)->at("delay").get<std::int64_t>(), 0);
    TempDir files;
    auto in = files.path() / "in.txt";
    // The file has two proxy lines and a blank line. The list grows from 2 to 4, so the blank line
    // adds nothing.
    std::ofstream(in) << "http://u:p@bad.example:3128\n10.1.1.1:8080\n\n";
    s.ok("POST", "/proxy/import", {{"path", in.string()}});
    EXPECT_EQ(s.ok("GET", "/proxy/list").size(), 4u);
    // After the batch check, exactly one proxy counts as unhealthy, and a keyword filter on "10.1"
    // finds only the imported address.
    s.ok("POST", "/proxy/batch/check");
    EXPECT_EQ(s.ok("GET", "/proxy/list?health=false").size(), 1u);
    EXPECT_EQ(s.ok("GET", "/proxy/list?keyword=10.1").size(), 1u);
    // The path contains a space, so it is query-encoded. The export must contain the credentialed
    // line as it was imported.
    auto out = files.path() / "out dir.txt";
    s.ok("GET", "/proxy/export?path=" + httplib::detail::encode_query_param(out.string()));
    std::ifstream exported(out);
    std::string text((std::istreambuf_iterator<char>(exported)), {});
    EXPECT_NE(text.find("http://u:p@bad.example:3128"), std::string::npos);
    // Deleting one of the four leaves 3.
    s.ok("DELETE", "/proxy/delete/" + std::to_string(pid));
    EXPECT_EQ(s.ok("GET", "/proxy/list").size(), 3u);
}

TEST(StandinRecords, PlatformsAndPublishSettingSets) {
    StandIn s;
    json platforms = s.ok("GET", "/platform/list");
    ASSERT_GE(platforms.size(), 5u);
    for (const auto& p : platforms) {
        EXPECT_TRUE(p.at("plat_type").is_string());
        EXPECT_TRUE(p.at("article").is_boolean());
        // Each platform icon is inline SVG text.
        EXPECT_EQ(p.at("icon").get<std::string>().rfind("<svg", 0), 0u);
    }
    // The new setting set is appended second, and it is not the default.
    s.ok("POST", "/platSet/create", {{"name", "推广"}, {"description", ""}, {"platform_id", 1}, {"setting", {{"common", {{"leave", false}}}}}});
    json sets = s.ok("GET", "/platSet/list/1");
    ASSERT_EQ(sets.size(), 2u);
    const std::int64_t id = sets[1]["id"];
    EXPECT_EQ(sets[1].at("default"), false);
    EXPECT_EQ(sets[1].at("platform").at("id"), 1);
    // After this call, the set reads back with `enable` false.
    s.ok("POST", "/platSet/enable/" + std::to_string(id));
    EXPECT_EQ(by_id(s.ok("GET", "/platSet/list/1"), id)->at("enable"), false);
    // Making the new set the default clears the default flag on set 1.
    s.ok("POST", "/platSet/default/" + std::to_string(id));
    sets = s.ok("GET", "/platSet/list/1");
    EXPECT_EQ(by_id(sets, id)->at("default"), true);
    EXPECT_EQ(by_id(sets, 1)->at("default"), false);
    // Deleting the default set is refused. Set 1, no longer the default, can then be updated and
    // deleted.
    EXPECT_NE(s.call("DELETE", "/platSet/delete/" + std::to_string(id)).at("code"), 200);
    s.ok("POST", "/platSet/update/1", {{"name", "旧配置"}, {"description", "x"}, {"platform_id", 1}});
    s.ok("DELETE", "/platSet/delete/1");
    EXPECT_EQ(s.ok("GET", "/platSet/list/1").size(), 1u);
}

TEST(StandinRecords, ArticleSaveFlowSendsSaveEventAndKeepsTheText) {
    StandIn s;
    json listen;
    // The reader listens before the save is sent and stops at the first complete `save` block, or
    // after 8 s.
    std::thread reader([&] {
        auto r = s.stream("GET", "/sse/listen", "", [](const std::string& t) { return has_event(t, "save"); }, 8s);
        for (const auto& b : parse_blocks(r.text))
            if (b.event == "save") listen = json::parse(b.data);
    });
    std::this_thread::sleep_for(300ms);
    s.ok("POST", "/article/save", {{"title", "新文章"}, {"desc", "摘要"}, {"files", {"http://img/1.png"}}, {"content", "<p>正文</p>"}, {"markdown", "正文"}});
    reader.join();
    ASSERT_TRUE(listen.is_object());
    const std::int64_t temp = listen.at("tempID");
    // The save event carries a negative temporary id, which `/article/create` takes back to store
    // the article.
    EXPECT_LT(temp, 0);
    EXPECT_EQ(listen.at("title"), "新文章");
    EXPECT_EQ(listen.at("files"), json::array({"http://img/1.png"}));
    EXPECT_TRUE(listen.at("autoThumb").is_boolean());

    s.ok("POST", "/article/create", {{"tempID", temp}, {"title", "新文章"}, {"desc", "摘要"}, {"files", {"http://img/1.png"}}, {"autoThumb", true}, {"thumb", {"http://img/1.png"}}});
    json list = s.ok("GET", "/article/list?current=1&size=15&status=1&simple=true");
    // The list with status=1 has three entries, and the newest comes first.
    EXPECT_EQ(list.at("pager").at("total"), 3);
    const json& newest = list.at("list").at(0);
    EXPECT_EQ(newest.at("title"), "新文章");
    // A simple list leaves out the markdown that `/article/get` returns. The cover is the first
    // thumb.
    EXPECT_FALSE(newest.at("publish_data").contains("markdown"));
    json full = s.ok("GET", "/article/get/" + std::to_string(newest["id"].get<std::int64_t>()));
    EXPECT_EQ(full.at("publish_data").at("markdown"), "正文");
    EXPECT_EQ(full.at("cover"), "http://img/1.png");

    s.ok("POST", "/article/graphText", {{"title", "图文"}, {"desc", ""}, {"files", {"/a.png"}}, {"thumb", {"/a.png"}}});
    // type=2 selects the entry made by `/article/graphText`.
    json gt = s.ok("GET", "/article/list?current=1&size=1&type=2&simple=true");
    ASSERT_EQ(gt.at("list").size(), 1u);
    const std::int64_t gid = gt["list"][0]["id"];
    s.ok("POST", "/article/update/" + std::to_string(gid), {{"title", "图文2"}, {"desc", "d"}, {"files", json::array()}, {"thumb", json::array()}, {"autoThumb", false}, {"syncDraft", false}, {"headless", false}});
    EXPECT_EQ(s.ok("GET", "/article/get/" + std::to_string(gid)).at("title"), "图文2");
    s.ok("DELETE", "/article/delete/" + std::to_string(gid));
    // A deleted article answers with code 404.
    EXPECT_EQ(s.call("GET", "/article/get/" + std::to_string(gid)).at("code"), 404);
}

TEST(StandinRecords, EditorImageHostAndWebhookSettings) {
    StandIn s;
    EXPECT_EQ(s.ok("POST", "/editor/style", {{"custom_css", "h1{color:red}"}}).at("custom_css"), "h1{color:red}");
    EXPECT_EQ(s.ok("GET", "/editor/style").at("custom_css"), "h1{color:red}");

    json host = s.ok("GET", "/imageHost/config");
    EXPECT_EQ(host.at("provider"), "github");
    // The default image host config carries this local base URL.
    EXPECT_EQ(host.at("picgo").at("base_url"), "http://127.0.0.1:36677");
    host["enabled"] = true;
    host["github"]["owner"] = "me";
    host["github"]["repo"] = "pics";
    host["github"]["token"] = "ghp-secret";
    json saved = s.ok("POST", "/imageHost/config", host);
    // After a save, only `token_configured` reports the credential, and the token itself never
    // comes back.
    EXPECT_EQ(saved.at("github").at("token_configured"), true);
    EXPECT_FALSE(saved.at("github").contains("token")) << "credentials never come back";
    // A save without the credential keeps it; clear_credentials drops it.
    saved.erase("clear_credentials");
    saved = s.ok("POST", "/imageHost/config", saved);
    EXPECT_EQ(saved.at("github").at("token_configured"), true);
    EXPECT_TRUE(s.ok("POST", "/imageHost/test", saved).at("url").is_string());
    saved["clear_credentials"] = true;
    saved = s.ok("POST", "/imageHost/config", saved);
    EXPECT_EQ(saved.at("github").at("token_configured"), false);
    // With the credential cleared, the test upload is refused.
    EXPECT_NE(s.call("POST", "/imageHost/test", saved).at("code"), 200);

    // A webhook test before any config is refused.
    EXPECT_NE(s.call("POST", "/webhook/test").at("code"), 200);
    json hook = {{"enabled", true}, {"provider", "feishu"}, {"url", "https://hook.example/x"}, {"secret", "s"}};
    json stored = s.ok("POST", "/webhook/config", hook);
    EXPECT_EQ(stored.at("url"), "https://hook.example/x");
    EXPECT_EQ(s.ok("GET", "/webhook/config").at("provider"), "feishu");
    s.ok("POST", "/webhook/test");
}

TEST(StandinRecords, ExportAndImportAllRecords) {
    StandIn s;
    TempDir files;
    auto path = files.path() / "backup.qvd";
    // Export reports the path it wrote and a record count above zero. Importing after deleting
    // article 1 processes every table and brings the article back.
    json result = s.ok("POST", "/sys/export", {{"path", path.string()}});
    EXPECT_EQ(result.at("file_path"), path.string());
    EXPECT_GT(result.at("total_records").get<std::int64_t>(), 0);
    s.ok("DELETE", "/article/delete/1");
    result = s.ok("POST", "/sys/import", {{"path", path.string()}});
    EXPECT_EQ(result.at("processed_tables"), result.at("total_tables"));
    EXPECT_EQ(s.ok("GET", "/article/get/1").at("id"), 1);
    // A path that does not exist is refused.
    EXPECT_NE(s.call("POST", "/sys/import", {{"path", (files.path() / "missing").string()}}).at("code"), 200);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

TEST(StandinRecords, OAuthAuthorisationAddsAnAccountWhenItEnds) {
    // The script sets `oauth_ms` to 300, and it is written before the server starts.
    StandIn s(json{{"oauth_ms", 300}});
    std::string url = s.ok("POST", "/x/authUrl", json::object());
    EXPECT_EQ(url.rfind("https://api.x.com", 0), 0u) << url;
    // A poll right after asking for the URL still reports the sign-in as running.
    EXPECT_EQ(s.ok("GET", "/oauth/authRes"), (json{{"authing", true}, {"error", ""}}));
    json res;
    // Polls up to 40 times, 50 ms apart, until `authing` turns false. The finished sign-in adds a
    // third account.
    for (int i = 0; i < 40; ++i) {
        res = s.ok("GET", "/oauth/authRes");
        if (res.at("authing") == false) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(res, (json{{"authing", false}, {"error", ""}}));
    json accounts = s.ok("GET", "/account/list");
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[2].at("platform").at("plat_type"), "x");
    EXPECT_TRUE(s.ok("POST", "/youtube/authUrl", {{"proxy", "socks5://127.0.0.1:1080"}}).is_string());

    // Repeated `aid` parameters are accepted for known accounts, while unknown id 99 is refused.
    s.ok("POST", "/account/openManager?aid=1&aid=2");
    EXPECT_NE(s.call("POST", "/account/openManager?aid=99").at("code"), 200);
    // Deleting account 2 leaves two accounts.
    s.ok("DELETE", "/account/delete/2");
    EXPECT_EQ(s.ok("GET", "/account/list").size(), 2u);
}

TEST(StandinRecords, DocumentConversionAndPastedImages) {
    StandIn s;
    TempDir files;
    auto html = files.path() / "page.html";
    // The converted markdown must keep the heading and drop the script's text.
    std::ofstream(html) << "<html><body><h1>标题</h1><p>段落</p><script>x()</script></body></html>";
    std::string md = s.ok("POST", "/pandoc/input", {{"input", html.string()}});
    EXPECT_NE(md.find("# 标题"), std::string::npos) << md;
    EXPECT_EQ(md.find("x()"), std::string::npos) << md;
    // An input file that does not exist is refused.
    EXPECT_NE(s.call("POST", "/pandoc/input", {{"input", (files.path() / "none.docx").string()}}).at("code"), 200);
    auto out = files.path() / "out.rst";
    // The reply echoes the output path, and the file exists there afterwards.
    EXPECT_EQ(s.ok("POST", "/pandoc/output", {{"markdown", "# 导出\n"}, {"output", out.string()}}).at("path"), out.string());
    EXPECT_TRUE(std::filesystem::is_regular_file(out));

    auto c = s.client();
    // An SVG paste is stored and served under /files on the loopback port. A `.exe` upload is
    // refused.
    httplib::MultipartFormDataItems items = {{"file", "<svg xmlns='http://www.w3.org/2000/svg'/>", "paste-1.svg", ""}};
    auto up = c.Post("/pix/upload", items);
    ASSERT_TRUE(up);
    json env = json::parse(up->body);
    ASSERT_EQ(env.at("code"), 200);
    EXPECT_EQ(env.at("data").get<std::string>().rfind("http://127.0.0.1:" + std::to_string(s.port()) + "/files/", 0), 0u);
    httplib::MultipartFormDataItems bad = {{"file", "MZ", "tool.exe", ""}};
    auto refused = c.Post("/pix/upload", bad);
    ASSERT_TRUE(refused);
    EXPECT_NE(json::parse(refused->body).at("code"), 200);
}

}  // namespace
}  // namespace qv::test
