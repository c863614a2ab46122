#include "core/app_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using qv::app::AppError;
using Kind = AppError::Kind;

struct DisplayCase {
    AppError error;
    int index;
    const char* display;
};

// Every variant with its index and display text, byte for byte; the interface matches on these.
TEST(AppError, DisplayTextsAndIndicesOfEveryVariant) {
    const std::vector<DisplayCase> cases = {
        {AppError::sys_info_failed(), 0, "系统信息获取失败"},
        {AppError::invalid_code(), 1, "验证码无效"},
        {AppError::code_expired(), 2, "验证码已过期"},
        {AppError::invalid_param("主题值无效，必须为 light、dark 或 system"), 3,
         "参数无效: 主题值无效，必须为 light、dark 或 system"},
        {AppError::file_not_found("notes/a b.txt"), 4, "文件未找到: notes/a b.txt"},
        {AppError::server_not_running(), 5, "quorvane_server进程未启动，请按下方提示操作"},
        {AppError::not_logged_in(), 6, "请先登录"},
        {AppError::pandoc_not_installed(), 7, "PANDOC_NOT_INSTALLED"},
        {AppError::window_op("no such window"), 8, "窗口操作失败: no such window"},
        {AppError::message("账号不存在"), 9, "账号不存在"},
    };
    ASSERT_EQ(cases.size(), 10u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.index(), c.index);
        EXPECT_EQ(c.error.display(), c.display);
        // The ipc value is exactly the display text as a JSON string, nothing else.
        const auto parsed = nlohmann::json::parse(c.error.to_ipc_error());
        ASSERT_TRUE(parsed.is_string());
        EXPECT_EQ(parsed.get<std::string>(), c.display);
    }
}

TEST(AppError, OnlyFourVariantsCarryText) {
    const std::vector<Kind> carrying = {Kind::InvalidParam, Kind::FileNotFound, Kind::WindowOp,
                                        Kind::Message};
    for (int i = 0; i <= 9; ++i) {
        const auto kind = static_cast<Kind>(i);
        const bool expected = std::find(carrying.begin(), carrying.end(), kind) != carrying.end();
        EXPECT_EQ(AppError::carries_text(kind), expected) << "index " << i;
    }
    EXPECT_TRUE(AppError::not_logged_in().text().empty());
}

// Carried texts go in unchanged: no escaping, no truncation, braces are not placeholders.
TEST(AppError, CarriedTextIsInsertedUnchanged) {
    const std::string odd = "a {} \"quoted\" \\ back\nnew line {0} %s";
    EXPECT_EQ(AppError::message(odd).display(), odd);
    EXPECT_EQ(AppError::invalid_param(odd).display(), "参数无效: " + odd);
    const std::string long_text(100000, 'x');
    EXPECT_EQ(AppError::file_not_found(long_text).display().size(),
              std::string("文件未找到: ").size() + 100000);

    EXPECT_EQ(AppError::message(odd).to_ipc_error(), nlohmann::json(odd).dump());
    EXPECT_EQ(nlohmann::json::parse(AppError::message(odd).to_ipc_error()).get<std::string>(), odd);
}

TEST(AppError, EmptyMessageBecomesAnEmptyJsonString) {
    EXPECT_EQ(AppError::message("").display(), "");
    EXPECT_EQ(AppError::message("").to_ipc_error(), "\"\"");
}

// Non-ASCII stays readable in the value; the interface shows it as is.
TEST(AppError, IpcValueKeepsUtf8Unescaped) {
    EXPECT_EQ(AppError::not_logged_in().to_ipc_error(), "\"请先登录\"");
    EXPECT_EQ(AppError::window_op("x").to_ipc_error(), "\"窗口操作失败: x\"");
}

// A text from outside that is not UTF-8 must still give a valid JSON string rather than fail.
TEST(AppError, InvalidUtf8InCarriedTextStillConverts) {
    const AppError error = AppError::message(std::string("bad \xff\xfe byte"));
    std::string value;
    ASSERT_NO_THROW(value = error.to_ipc_error());
    const auto parsed = nlohmann::json::parse(value);
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>().rfind("bad ", 0), 0u);
    EXPECT_NE(parsed.get<std::string>().find(" byte"), std::string::npos);
}

TEST(AppError, EqualityComparesKindAndText) {
    EXPECT_EQ(AppError::message("a"), AppError::message("a"));
    EXPECT_NE(AppError::message("a"), AppError::message("b"));
    EXPECT_NE(AppError::message("x"), AppError::invalid_param("x"));
}

// A body's failure travels as a value and keeps its variant and text.
TEST(AppError, ResultCarriesEitherValueOrError) {
    const auto fail = []() -> qv::app::AppResult<int> {
        return std::unexpected(AppError::file_not_found("x.md"));
    };
    const auto ok = []() -> qv::app::AppResult<int> { return 7; };
    ASSERT_FALSE(fail().has_value());
    EXPECT_EQ(fail().error().kind(), Kind::FileNotFound);
    EXPECT_EQ(fail().error().display(), "文件未找到: x.md");
    ASSERT_TRUE(ok().has_value());
    EXPECT_EQ(*ok(), 7);
}

}  // namespace
