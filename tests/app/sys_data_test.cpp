/*
 * Tests `sys_export` and `sys_import` against a scripted server. Each sends one POST with the path
 * in a JSON body and the token in the Authorization header, unwraps the `code`/`msg`/`data`
 * envelope and returns the summary. `kRoutes` runs both commands through the same cases, each
 * route carrying its own target and missing-data message. Bad envelopes, refusals, summaries of
 * the wrong shape and an unreachable port each map to a specific AppError text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sys.hpp"
#include "core/app_error.hpp"
#include "fixtures/scripted_server.hpp"
#include "json/codec.hpp"
#include "server/client.hpp"

using qv::app::AppError;
using qv::app::AppResult;
using qv::app::DaemonClient;
using qv::app::MultiTableResult;
using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using Command = std::function<AppResult<MultiTableResult>(const DaemonClient&, std::string_view)>;

// `no_data` is the error expected when the envelope has no usable `data`.
struct Route {
    std::string name;
    Command run;
    std::string target;
    std::string no_data;
};

const std::vector<Route> kRoutes = {
    {"export", qv::app::sys_export, "/sys/export", "导出失败：服务未返回数据"},
    {"import", qv::app::sys_import, "/sys/import", "导入失败：服务未返回数据"},
};

std::string envelope(const std::string& data) { return R"({"code":0,"msg":"ok","data":)" + data + "}"; }

// Left open on purpose: each test appends an optional `errors` field and the closing brace. The
// `extra` key checks that unknown fields are dropped.
const std::string kSummary =
    R"({"processing_time":"1.2s","total_records":1234,"processed_tables":4,"extra":true,"total_tables":5,)"
    R"("file_path":"备份 1.qvd")";

TEST(SysData, SendsThePathUnchangedAndReturnsTheSummary) {
    const std::string path = " 备份 文件/data 1.qvd ";
    for (const auto& r : kRoutes) {
        ScriptedServer server;
        server.add(Reply(200).body(envelope(kSummary + R"(,"errors":["表 a 失败"]})")));
        auto got = r.run(DaemonClient(server.port(), "tok"), path);
        ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().display();
        // The output keeps a fixed field order, unlike the input, and leaves out `extra`.
        EXPECT_EQ(qv::json::write(*got),
                  R"({"file_path":"备份 1.qvd","total_tables":5,"processed_tables":4,"total_records":1234,)"
                  R"("processing_time":"1.2s","errors":["表 a 失败"]})")
            << r.name;

        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u) << r.name;
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, r.target);
        EXPECT_EQ(reqs[0].header("Authorization"), "tok");
        // Spaces and non-ASCII characters in the path are sent unchanged.
        EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json({{"path", path}})) << reqs[0].body;
    }
}

TEST(SysData, EmptyPathIsPassedOn) {
    ScriptedServer server;
    server.add(Reply(200).body(envelope(kSummary + "}")));
    ASSERT_TRUE(qv::app::sys_export(DaemonClient(server.port(), "tok"), "").has_value());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"path":""})");
}

TEST(SysData, ErrorsMissingNullOrEmpty) {
    struct Case {
        std::string tail;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"}", "null"},
        {R"(,"errors":null})", "null"},
        {R"(,"errors":[]})", "[]"},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.add(Reply(200).body(envelope(kSummary + c.tail)));
        auto got = qv::app::sys_import(DaemonClient(server.port(), "tok"), "p");
        ASSERT_TRUE(got.has_value()) << c.tail << ": " << got.error().display();
        const std::string out = qv::json::write(*got);
        EXPECT_TRUE(out.ends_with(R"("errors":)" + c.written + "}")) << out;
    }
}

TEST(SysData, FailuresOfBothCommands) {
    struct Case {
        std::string what;
        std::string body;
        std::function<bool(const AppError&, const Route&)> expect;
    };
    const std::vector<Case> cases = {
        {"no data", R"({"code":0,"msg":"ok"})",
         [](const AppError& e, const Route& r) { return e == AppError::message(r.no_data); }},
        {"null data", R"({"code":200,"msg":"ok","data":null})",
         [](const AppError& e, const Route& r) { return e == AppError::message(r.no_data); }},
        {"daemon refuses", R"({"code":500,"msg":"文件不可写","data":null})",
         [](const AppError& e, const Route&) { return e == AppError::message("文件不可写"); }},
        {"no processing_time",
         envelope(R"({"file_path":"f","total_tables":1,"processed_tables":1,"total_records":0})"),
         [](const AppError& e, const Route&) {
             // A missing field is a parse error that names the field.
             return e.kind() == AppError::Kind::Message && e.text().starts_with("响应解析失败: ") &&
                    e.text().find("processing_time") != std::string::npos;
         }},
        {"text count", envelope(kSummary.substr(0, kSummary.find("1234")) + "\"1234\"" +
                                kSummary.substr(kSummary.find("1234") + 4) + "}"),
         [](const AppError& e, const Route&) { return e.text().starts_with("响应解析失败: "); }},
        {"errors not texts", envelope(kSummary + R"(,"errors":[1]})"),
         [](const AppError& e, const Route&) { return e.text().starts_with("响应解析失败: "); }},
    };
    for (const auto& r : kRoutes) {
        for (const auto& c : cases) {
            ScriptedServer server;
            server.add(Reply(200).body(c.body));
            auto got = r.run(DaemonClient(server.port(), "tok"), "p");
            ASSERT_FALSE(got.has_value()) << r.name << " / " << c.what;
            EXPECT_TRUE(c.expect(got.error(), r)) << r.name << " / " << c.what << ": " << got.error().display();
        }
    }
}

TEST(SysData, UnreachableDaemonIsARequestFailure) {
    std::uint16_t port = 0;
    {
        // The server is destroyed at the end of the block, so the port it used no longer answers.
        ScriptedServer gone;
        port = gone.port();
    }
    auto got = qv::app::sys_export(DaemonClient(port, "tok"), "p");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::Message);
    EXPECT_TRUE(got.error().text().starts_with("请求失败: ")) << got.error().text();
}

}  // namespace
