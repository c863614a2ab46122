/*
 * Checks that `install_app_commands` puts every command of the table into the shell dispatcher
 * with its synchronous flag, its lane and its argument handling. The fixture fills a placeholder
 * registry of bodies, replaces the body of `check_proxy`, and installs everything into
 * `dispatcher_` with `state_`. `call()` parses an argument text and runs the dispatcher entry's
 * handler with an empty `CallerContext`, returning what the page would receive. Lanes are asked
 * for through `lane_for` with call arguments, since some commands choose their lane per call.
 */
#include "run/command_wiring.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "commands/command_table.hpp"

namespace {

using qv::shell::Lane;

class CommandWiring : public ::testing::Test {
protected:
    // Members are built in declaration order (`state_`, `bodies_`, `dispatcher_`), so all three
    // exist before the constructor body installs the commands.
    CommandWiring() : bodies_(qv::app::CommandRegistry::with_placeholders()) {
        // The replaced body echoes the pid as an object, or returns a message error when the pid
        // is 0. This gives one success and one body failure to observe through the dispatcher.
        bodies_.set("check_proxy", [](const qv::app::Args& args, qv::app::AppState&) -> qv::app::AppResult<nlohmann::json> {
            if (args.get<std::uint64_t>("pid") == 0) return std::unexpected(qv::app::AppError::message("代理不存在"));
            return nlohmann::json{{"pid", args.get<std::uint64_t>("pid")}};
        });
        // Installation happens after the `set` above, so the dispatcher wires the replaced
        // `check_proxy` body rather than its placeholder.
        qv::app::install_app_commands(dispatcher_, bodies_, state_);
    }

    qv::shell::CommandResult call(const char* name, const char* args) {
        auto entry = dispatcher_.find(name);
        EXPECT_TRUE(entry.has_value()) << name;
        // Returning a failure after the EXPECT lets a missing command fail the test without
        // dereferencing an empty optional.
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
        // The dispatcher's flag must agree with the table's rule that only `get_system_info` runs
        // synchronously.
        EXPECT_EQ(entry->synchronous, command.name == "get_system_info") << command.name;
        // Rows with `lane_of_call` set pick their lane from each call's arguments. Only
        // asynchronous rows with a fixed lane are therefore compared with the table's lane, using
        // empty arguments.
        if (!command.synchronous && !command.lane_of_call) {
            EXPECT_EQ(entry->lane_for(nlohmann::json::object()), command.lane) << command.name;
        }
    }
    // The dispatcher's own lookup is case-sensitive as well.
    EXPECT_FALSE(dispatcher_.contains("Get_Settings"));
}

// Each call waits in the line of the peer it waits on, so a hung daemon holds up no search, no
// conversion and no download.
TEST_F(CommandWiring, EachCommandRunsInTheLaneOfThePeerItWaitsOn) {
    // Each lane is asked for with empty arguments, so every command listed here has one fixed lane
    // whatever it is called with.
    const std::pair<const char*, Lane> rows[] = {
        {"get_settings", Lane::Quick},
        {"get_accounts", Lane::Daemon},
        {"get_article", Lane::Daemon},
        {"sys_export", Lane::Daemon},
        {"upload_image_to_daemon", Lane::Daemon},
        {"kb_search", Lane::KnowledgeBase},
        {"kb_import_article_url", Lane::KnowledgeBase},
        {"install_pandoc", Lane::OutsideHosts},
        {"check_for_update", Lane::OutsideHosts},
        {"install_sidecar_update", Lane::OutsideHosts},
        {"detect_locale_via_proxy", Lane::OutsideHosts},
        {"pandoc_input", Lane::Daemon},
        {"read_text_file_utf8", Lane::LocalWork},
        {"write_export_picture", Lane::LocalWork},
        {"open_article_editor", Lane::LocalWork},
        {"get_sidecar_versions", Lane::LocalWork},
    };
    for (const auto& [name, lane] : rows) {
        auto entry = dispatcher_.find(name);
        ASSERT_TRUE(entry.has_value()) << name;
        EXPECT_EQ(entry->lane_for(nlohmann::json::object()), lane) << name;
    }
}

// A command whose calls wait on different peers runs each call in the lane of the one it names: a
// hung daemon holding its share never queues the knowledge base's restart or a local picture.
TEST_F(CommandWiring, ACallWaitsInTheLaneOfThePeerItsArgumentsName) {
    // `restart_sidecar` picks its lane by the sidecar it names. `read_article_picture` picks the
    // daemon lane for a loopback HTTP address and the local lane for a plain path or a file URL.
    const struct {
        const char* name;
        nlohmann::json args;
        Lane lane;
    } calls[] = {
        {"restart_sidecar", {{"sidecar", "quorvane_kb"}}, Lane::KnowledgeBase},
        {"restart_sidecar", {{"sidecar", "quorvane_server"}}, Lane::Daemon},
        {"read_article_picture", {{"address", "http://127.0.0.1:8910/files/a.png"}}, Lane::Daemon},
        {"read_article_picture", {{"address", "/home/u/Pictures/a.png"}}, Lane::LocalWork},
        {"read_article_picture", {{"address", "file:///home/u/Pictures/a.png"}}, Lane::LocalWork},
    };
    for (const auto& c : calls) {
        auto entry = dispatcher_.find(c.name);
        ASSERT_TRUE(entry.has_value()) << c.name;
        // The dumped arguments in the message tell apart the calls that share a command name.
        EXPECT_EQ(entry->lane_for(c.args), c.lane) << c.name << " " << c.args.dump();
    }
}

// The page is handed plain texts: the body's value, the argument error, the body's error.
TEST_F(CommandWiring, ResultsAndRejectionsReachThePageAsTheirTexts) {
    // Extra keys in the arguments are ignored, and the body's JSON value comes back unchanged.
    EXPECT_EQ(call("check_proxy", R"({"pid":3,"extra":true})"), nlohmann::json({{"pid", 3}}));
    // A body's message error reaches the page as its bare text, with no prefix.
    EXPECT_EQ(call("check_proxy", R"({"pid":0})"), std::unexpected(std::string("代理不存在")));
    // A pid of -1 fails conversion to `uint64` before the body runs. The resulting text starts
    // with the key and the command it belongs to.
    auto refused = call("check_proxy", R"({"pid":-1})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("invalid args `pid` for command `check_proxy`: ")) << refused.error();
    // `kb_health` keeps the body from `with_placeholders`, which answers with an error text ending
    // in the command's name.
    EXPECT_EQ(call("kb_health", "{}"), std::unexpected(std::string("尚未实现: kb_health")));
}

}  // namespace
