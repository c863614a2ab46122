#include "shell/plugins/file_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/test_paths.hpp"
#include "shell/args.hpp"
#include "shell/main_thread.hpp"

namespace {

using qv::shell::CallerContext;
using qv::shell::CommandRegistry;
using qv::shell::FileDialogAnswer;
using qv::shell::FileDialogRequest;
using qv::shell::FileFilter;
using qv::shell::Json;
using Mode = FileDialogRequest::Mode;

// Answers every chooser at once with a canned answer and keeps what it was asked.
class FakeChooser final : public qv::shell::FileDialogPort {
  public:
    void choose(const FileDialogRequest& request, std::function<void(FileDialogAnswer)> done) override {
        asked.push_back(request);
        done(answer);
    }
    FileDialogAnswer answer;
    std::vector<FileDialogRequest> asked;
};

class FileDialogCommands : public ::testing::Test {
  protected:
    FileDialogCommands() { qv::shell::register_file_dialog_commands(plugins, chooser); }

    qv::shell::CommandResult call(const std::string& command, const Json& args) {
        auto entry = plugins.find("plugin:dialog|" + command);
        if (!entry) return std::unexpected("not registered: " + command);
        try {
            return entry->handler(args, CallerContext{"create-video", "create-video", "", true});
        } catch (const qv::shell::InvalidArgs& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    CommandRegistry plugins;
    FakeChooser chooser;
};

TEST_F(FileDialogCommands, OptionsBecomeTheChoosersRequest) {
    struct Case {
        const char* command;
        const char* options;
        Mode mode;
        std::string title;
        bool multiple, directory;
        std::optional<std::string> default_path;
        std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    };
    const Case cases[] = {
        {"open", R"({})", Mode::Open, "打开文件", false, false, std::nullopt, {}},
        {"open",
         R"({"multiple": true, "defaultPath": "/srv/pictures", "unknown": 1,
             "filters": [{"name": "图片", "extensions": ["jpg", "png"]}, {"name": "全部", "extensions": []}]})",
         Mode::Open, "打开文件", true, false, "/srv/pictures", {{"图片", {"jpg", "png"}}, {"全部", {}}}},
        {"open", R"({"directory": true, "title": null})", Mode::Open, "选择文件夹", false, true, std::nullopt, {}},
        {"open", R"({"title": "选择导入文件", "multiple": false})", Mode::Open, "选择导入文件", false, false, std::nullopt,
         {}},
        // A save chooser picks one new file; folder and multiple choice do not apply to it.
        {"save",
         R"({"title": "选择导出路径", "defaultPath": "quorvane-data.qvd", "multiple": true, "directory": true,
             "filters": [{"name": "Quorvane 数据文件", "extensions": ["qvd"]}]})",
         Mode::Save, "选择导出路径", false, false, "quorvane-data.qvd", {{"Quorvane 数据文件", {"qvd"}}}},
        {"save", R"({"defaultPath": ""})", Mode::Save, "保存文件", false, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.options);
        chooser.asked.clear();
        ASSERT_TRUE(call(c.command, Json{{"options", Json::parse(c.options)}}).has_value());
        ASSERT_EQ(chooser.asked.size(), 1u);
        const auto& r = chooser.asked[0];
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.multiple, c.multiple);
        EXPECT_EQ(r.directory, c.directory);
        EXPECT_EQ(r.default_path, c.default_path);
        EXPECT_EQ(r.parent, "create-video");
        std::vector<std::pair<std::string, std::vector<std::string>>> filters;
        for (const auto& f : r.filters) filters.emplace_back(f.name, f.extensions);
        EXPECT_EQ(filters, c.filters);
    }
}

TEST_F(FileDialogCommands, WrongShapesAnswerTheFrameworkTextsAndShowNoChooser) {
    const std::string prefix = "invalid args `options` for command `open`: ";
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"command open missing required key options", R"({})"},
        {"invalid type: string \"x\", expected a map", R"({"options": "x"})"},
        {"invalid type: null, expected a map", R"({"options": null})"},
        {"invalid type: integer `5`, expected a string", R"({"options": {"title": 5}})"},
        {"invalid type: string \"yes\", expected a boolean", R"({"options": {"multiple": "yes"}})"},
        {"invalid type: floating point `1.5`, expected a boolean", R"({"options": {"directory": 1.5}})"},
        {"invalid type: map, expected a sequence", R"({"options": {"filters": {}}})"},
        {"invalid type: string \"qvd\", expected a map", R"({"options": {"filters": ["qvd"]}})"},
        {"missing field `name`", R"({"options": {"filters": [{"extensions": ["a"]}]}})"},
        {"missing field `extensions`", R"({"options": {"filters": [{"name": "n"}]}})"},
        {"invalid type: integer `3`, expected a string", R"({"options": {"filters": [{"name": 3, "extensions": []}]}})"},
        {"invalid type: string \"qvd\", expected a sequence",
         R"({"options": {"filters": [{"name": "n", "extensions": "qvd"}]}})"},
        {"invalid type: integer `1`, expected a string",
         R"({"options": {"filters": [{"name": "n", "extensions": ["png", 1]}]}})"},
    };
    for (const auto& [reason, args] : cases) {
        SCOPED_TRACE(args);
        auto r = call("open", Json::parse(args));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), prefix + reason);
    }
    auto r = call("save", {{"options", {{"defaultPath", false}}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid args `options` for command `save`: invalid type: boolean `false`, expected a string");
    EXPECT_TRUE(chooser.asked.empty());
}

TEST_F(FileDialogCommands, AnswersAreShapedAsThePageExpects) {
    struct Case {
        const char* command;
        Json options;
        FileDialogAnswer answer;
        Json result;
    };
    const std::vector<std::string> two = {"/home/u/a.png", "/home/u/b b.png"};
    const Case cases[] = {
        {"open", Json::object(), std::nullopt, nullptr},
        {"open", Json::object(), std::vector<std::string>{"/home/u/a.png"}, "/home/u/a.png"},
        {"open", {{"multiple", false}}, two, "/home/u/a.png"},
        {"open", {{"multiple", true}}, two, Json(two)},
        {"open", {{"multiple", true}}, std::vector<std::string>{"/home/u/a.png"}, Json::array({"/home/u/a.png"})},
        {"open", {{"multiple", true}}, std::nullopt, nullptr},
        {"open", {{"multiple", true}}, std::vector<std::string>{}, nullptr},
        {"open", {{"directory", true}}, std::vector<std::string>{"/home/u/导出"}, "/home/u/导出"},
        {"save", Json::object(), std::vector<std::string>{"/home/u/quorvane-data.qvd"}, "/home/u/quorvane-data.qvd"},
        {"save", {{"multiple", true}}, std::vector<std::string>{"/home/u/x.qvd"}, "/home/u/x.qvd"},
        {"save", Json::object(), std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.options.dump());
        chooser.answer = c.answer;
        auto r = call(c.command, {{"options", c.options}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, c.result);
    }
}

// The patterns go through GTK's own filter, so what is tested is what the chooser shows.
TEST(FileDialogFilters, ExtensionsMatchEitherLetterCaseAndNothingElse) {
    struct Case {
        const char* extension;
        const char* file;
        bool shown;
    };
    const Case cases[] = {
        {"qvd", "backup.qvd", true},      {"qvd", "BACKUP.QVD", true},     {"qvd", "b.QvD", true},
        {".qvd", "b.qvd", true},          {"*.qvd", "b.qvd", true},        {"qvd", "b.qvd.bak", false},
        {"qvd", "bqvd", false},           {"qvd", "b.qv", false},          {"tar.gz", "a.TAR.GZ", true},
        {"tar.gz", "a.gz", false},        {"mp4", "片段.MP4", true},       {"*", "anything", true},
        {"", "anything", true},           {"a?b", "x.a?b", true},          {"a?b", "x.axb", false},
        {"[x]", "f.[x]", true},           {"[x]", "f.x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " / " + c.file + " -> " + qv::shell::extension_pattern(c.extension));
        GtkFileFilter* filter = gtk_file_filter_new();
        g_object_ref_sink(filter);
        gtk_file_filter_add_pattern(filter, qv::shell::extension_pattern(c.extension).c_str());
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.file;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown);
        g_object_unref(filter);
    }
}

TEST(FileDialogStart, DefaultPathGivesFolderAndName) {
    qv::test::TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "导出");
    std::ofstream(root / "导出" / "old.qvd") << "x";
    struct Case {
        std::optional<std::string> default_path;
        std::optional<std::filesystem::path> folder;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {(root / "导出").string(), root / "导出", std::nullopt},
        {(root / "导出" / "old.qvd").string(), root / "导出", "old.qvd"},
        {(root / "导出" / "new.qvd").string(), root / "导出", "new.qvd"},
        {"quorvane-data.qvd", std::nullopt, "quorvane-data.qvd"},
        // A folder that is not there: the chooser starts where it would anyway, with the name filled in.
        {(root / "gone" / "x.qvd").string(), std::nullopt, "x.qvd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.default_path.value_or("(none)"));
        const auto place = qv::shell::start_place(c.default_path);
        EXPECT_EQ(place.folder, c.folder);
        EXPECT_EQ(place.name, c.name);
    }
}

GtkWidget* open_chooser() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
}

// The real GTK chooser: it sits over its caller's window, and an application that ends while it is
// open still answers the waiting command, so no worker is left waiting for a loop that is gone.
TEST(GtkFileDialogs, SitsOverItsCallerAndAnswersCancelledWhenTheApplicationEnds) {
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) GTEST_SKIP() << "no display";
    qv::shell::mark_main_thread();
    GtkWidget* caller = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(caller, "save-article");
    gtk_widget_show(caller);
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(other, "main");
    gtk_widget_show(other);

    qv::shell::GtkFileDialogs dialogs;
    CommandRegistry plugins;
    qv::shell::register_file_dialog_commands(plugins, dialogs);
    const auto handler = plugins.find("plugin:dialog|save")->handler;
    // The command waits on a worker, as the dispatcher runs it.
    auto reply = std::async(std::launch::async, [&] {
        return handler(Json::parse(R"({"options": {"title": "选择导出路径"}})"),
                       CallerContext{"save-article", "save-article", "", true});
    });
    GtkWidget* chooser = nullptr;
    for (int i = 0; i < 500 && chooser == nullptr; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        chooser = open_chooser();
        if (chooser == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), std::string("选择导出路径"));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(caller));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "answered before a choice";

    dialogs.close_all();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), qv::shell::CommandResult(Json(nullptr)));

    // Once ending, a new call answers at once without showing anything.
    auto late = std::async(std::launch::async, [&] {
        return handler(Json::parse(R"({"options": {}})"), CallerContext{"main", "main", "", true});
    });
    for (int i = 0; i < 500 && late.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(late.get(), qv::shell::CommandResult(Json(nullptr)));
    EXPECT_EQ(open_chooser(), nullptr);
    gtk_widget_destroy(caller);
    gtk_widget_destroy(other);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace
