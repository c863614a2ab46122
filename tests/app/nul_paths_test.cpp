// A path holding a NUL byte names no file. The system would read it only up to the NUL, so
// "secret.txt\0.png" would reach secret.txt: every command that takes a path fails instead with its
// own not-found or read-failure text, and neither that file nor the daemon is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/registry.hpp"
#include "config/capabilities.hpp"
#include "core/app_state.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "run/command_wiring.hpp"
#include "shell/dispatcher.hpp"

namespace fs = std::filesystem;
using qv::shell::Json;

namespace {

using namespace std::chrono_literals;

const qv::shell::CallerContext kMain{"main", "main", "quorvane://localhost/index.html", true};

constexpr std::string_view kSecret = "\x89PNG\r\n\x1a\n the secret";

// The file's times, read without reading the file.
struct Stamp {
    timespec mtime{};
    timespec atime{};
};

Stamp stamp(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return Stamp{st.st_mtim, st.st_atim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

class NulPaths : public ::testing::Test {
  protected:
    NulPaths() {
        ::setenv("HOME", home_.path().c_str(), 1);  // each test runs in its own process
        // A converter is installed, so the import and export reach their path checks.
        qv::test::install_stub_program(home_.path(), "pandoc");
        qv::test::write_file(secret(), std::string(kSecret));
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = daemon_.port();
            d.token = "tok";
        });
        qv::app::install_app_commands(commands_, bodies_, state_);
    }

    fs::path secret() const { return home_.path() / "secret.png"; }
    // The secret's path, a NUL and a tail that passes the command's extension check.
    std::string behind_nul(std::string_view tail) const { return secret().string() + std::string(1, '\0') + std::string(tail); }

    Json call(const std::string& cmd, Json args) {
        auto done = std::make_shared<std::promise<Json>>();
        auto reply = done->get_future();
        dispatcher_.dispatch(Json{{"cmd", cmd}, {"args", std::move(args)}}, kMain,
                             [done](Json r) { done->set_value(std::move(r)); });
        if (reply.wait_for(10s) != std::future_status::ready) return Json("no reply");
        return reply.get();
    }

    qv::test::TempDir home_;
    qv::test::ScriptedServer daemon_;
    qv::app::AppState state_;
    qv::app::CommandRegistry bodies_ = qv::app::make_command_registry();
    qv::shell::CommandRegistry commands_, plugins_;
    qv::shell::WorkerPool pool_{2};
    qv::shell::Dispatcher dispatcher_{qv::config::access_tables(), commands_, plugins_, pool_};
};

TEST_F(NulPaths, EveryPathTakingCommandFailsWithItsOwnTextAndTouchesNoFile) {
    const std::string not_found = "No such file or directory";
    struct Case {
        std::string command;
        std::string key;
        std::string tail;  // after the NUL
        Json other_args;
        std::string error;  // empty: "文件未找到: " and the path as given
    };
    const std::vector<Case> cases = {
        {"read_text_file_utf8", "path", ".md", Json::object(), ""},
        {"read_file_base64", "path", ".png", Json::object(), "读取文件失败: " + not_found},
        {"write_text_file_utf8", "path", ".md", {{"content", "overwritten"}}, "写入文件失败: " + not_found},
        {"write_export_picture", "folder", ".assets", {{"name", "p.png"}, {"data", "b3ZlcndyaXR0ZW4="}}, "写入文件失败: " + not_found},
        {"save_image", "sourcePath", ".png", Json::object(), ""},
        {"upload_image_to_daemon", "sourcePath", ".png", Json::object(), ""},
        {"update_profile", "avatar", ".png", Json::object(), "参数无效: 图片文件不存在"},
        {"pandoc_input", "filePath", ".docx", Json::object(), ""},
        {"pandoc_output", "filePath", ".docx", {{"markdown", "# overwritten"}}, ""},
        {"sys_import", "path", ".qvd", Json::object(), ""},
        {"sys_export", "path", ".qvd", Json::object(), ""},
        {"import_proxies", "path", ".txt", Json::object(), ""},
        {"export_proxies", "path", ".txt", Json::object(), ""},
        // Lists of files the daemon opens itself, or a cover taken from the first video.
        {"create_video", "files", ".mp4", {{"title", "t"}, {"desc", "d"}, {"thumb", Json::array()}}, ""},
        {"create_video", "thumb", ".png", {{"title", "t"}, {"desc", "d"}, {"files", Json::array()}}, ""},
        {"create_graph_text", "files", ".png", {{"title", "t"}, {"desc", "d"}, {"thumb", Json::array()}}, ""},
        {"create_graph_text", "thumb", ".png", {{"title", "t"}, {"desc", "d"}, {"files", Json::array()}}, ""},
        {"update_article", "files", ".mp4", {{"id", 1}, {"title", "t"}, {"desc", "d"}, {"thumb", Json::array()}}, ""},
        {"update_article", "thumb", ".png", {{"id", 1}, {"title", "t"}, {"desc", "d"}, {"files", Json::array()}}, ""},
        {"save_article", "files", ".png",
         {{"tempId", -1}, {"title", "t"}, {"desc", "d"}, {"autoThumb", false}, {"thumb", Json::array()}}, ""},
        {"save_article", "thumb", ".png",
         {{"tempId", -1}, {"title", "t"}, {"desc", "d"}, {"autoThumb", false}, {"files", Json::array()}}, ""},
        {"prepare_save_article", "files", ".png",
         {{"title", "t"}, {"desc", "d"}, {"content", "<p>c</p>"}, {"markdown", "c"}}, ""},
    };
    // Every argument of the table that names a file has its case here.
    std::set<std::string> covered;
    for (const Case& c : cases) covered.insert(c.command + " " + c.key);
    std::set<std::string> lists;  // arguments that take a list of paths
    for (const auto& command : qv::app::command_table()) {
        for (const auto& arg : command.args) {
            const std::string name = std::string(command.name) + " " + std::string(arg.key);
            if (arg.type.file_path) {
                EXPECT_TRUE(covered.contains(name)) << name << " has no case";
            }
            if (arg.type.list) lists.insert(name);
        }
    }

    const Stamp before = stamp(secret());
    for (const Case& c : cases) {
        const std::string path = behind_nul(c.tail);
        Json args = c.other_args;
        // In a list the path follows one that names a file, so the whole list is checked.
        args[c.key] = lists.contains(c.command + " " + c.key) ? Json::array({secret().string(), path}) : Json(path);
        const Json reply = call(c.command, args);
        const std::string expected = c.error.empty() ? "文件未找到: " + path : c.error;
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", expected}})) << c.command;
    }
    const Stamp after = stamp(secret());
    EXPECT_TRUE(same_time(after.mtime, before.mtime)) << "the secret was written";
    // A fresh file's first read sets its access time (unless the mount keeps none).
    EXPECT_TRUE(same_time(after.atime, before.atime)) << "the secret was read";
    EXPECT_EQ(qv::test::read_file(secret()), kSecret) << "the secret was written";
    EXPECT_EQ(daemon_.connections(), 0) << "the daemon was called";
    const fs::path assets = home_.path() / ".Quorvane" / "editor-assets";
    EXPECT_TRUE(!fs::exists(assets) || fs::is_empty(assets)) << "the secret was copied";
    // Nothing was made beside the secret either.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".Quorvane", "secret.png"}));
}

// The same paths without the NUL reach the file: the cases above fail for the NUL alone.
TEST_F(NulPaths, TheSamePathWithoutTheNulReadsTheFile) {
    const Json reply = call("read_file_base64", {{"path", secret().string()}});
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_TRUE(Json::parse(reply["json"].get<std::string>()).get<std::string>().starts_with("data:image/png;base64,"));
}

}  // namespace
