#include "run/command_wiring.hpp"

#include <gtest/gtest.h>

#include "commands/command_table.hpp"

namespace {

using qv::shell::Execution;

class CommandWiring : public ::testing::Test {
protected:
    CommandWiring() : bodies_(qv::app::CommandRegistry::with_placeholders()) {
        bodies_.set("check_proxy", [](const qv::app::Args& args, qv::app::AppState&) -> qv::app::AppResult<nlohmann::json> {
            if (args.get<std::uint64_t>("pid") == 0) return std::unexpected(qv::app::AppError::message("代理不存在"));
            return nlohmann::json{{"pid", args.get<std::uint64_t>("pid")}};
        });
        qv::app::install_app_commands(dispatcher_, bodies_, state_);
    }

    qv::shell::CommandResult call(const char* name, const char* args) {
        auto entry = dispatcher_.find(name);
        EXPECT_TRUE(entry.has_value()) << name;
        if (!entry) return std::unexpected("no such command");
        return entry->handler(nlohmann::json::parse(args), qv::shell::CallerContext{});
    }

    qv::app::AppState state_;
    qv::app::CommandRegistry bodies_;
    qv::shell::CommandRegistry dispatcher_;
};

TEST_F(CommandWiring, EveryCommandOfTheTableReachesTheDispatcher) {
    for (const auto& command : qv::app::command_table()) {
        auto entry = dispatcher_.find(command.name);
        ASSERT_TRUE(entry.has_value()) << command.name;
        const Execution want = command.name == "get_system_info" ? Execution::Synchronous
                               : command.quick                   ? Execution::Quick
                                                                 : Execution::Worker;
        EXPECT_EQ(entry->execution, want) << command.name;
    }
    EXPECT_FALSE(dispatcher_.contains("Get_Settings"));
}

// The page is handed plain texts: the body's value, the argument error, the body's error.
TEST_F(CommandWiring, ResultsAndRejectionsReachThePageAsTheirTexts) {
    EXPECT_EQ(call("check_proxy", R"({"pid":3,"extra":true})"), nlohmann::json({{"pid", 3}}));
    EXPECT_EQ(call("check_proxy", R"({"pid":0})"), std::unexpected(std::string("代理不存在")));
    auto refused = call("check_proxy", R"({"pid":-1})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("invalid args `pid` for command `check_proxy`: ")) << refused.error();
    EXPECT_EQ(call("kb_health", "{}"), std::unexpected(std::string("尚未实现: kb_health")));
}

}  // namespace
