/*
 * Tests the message-box commands at three levels: turning call arguments into a MessageDialog with
 * defaults and exact error texts, the registered commands' answers through a fake DialogPort that
 * replies at once, and the GTK boxes under a real display. The GTK tests start each command on a
 * std::async thread, as the dispatcher does. Meanwhile the test thread, marked as the main thread
 * in SetUp, pumps the GLib main context so boxes can open and close. open_box and spin_until find
 * the visible box and pump events until a condition holds or a deadline passes. drawn_lightness
 * renders a box off screen to judge its theme.
 */
#include "shell/plugins/message_dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_paths.hpp"
#include "shell/args.hpp"
#include "shell/main_thread.hpp"

namespace {

using qv::shell::CallerContext;
using qv::shell::CommandRegistry;
using qv::shell::Json;
using qv::shell::MessageCommand;
using qv::shell::MessageDialog;
using Kind = MessageDialog::Kind;

const CallerContext kMain{"main", "main", "quorvane://localhost/index.html", true};

// Kind defaults to info, and the title defaults to a fixed name when absent or null. Each command
// has its own default labels: message one button, ask a yes and a no, confirm an ok and a cancel.
// The parent is the window name passed as the third argument.
TEST(MessageDialogArgs, CallsBecomeBoxesWithTheirDefaults) {
    struct Case {
        MessageCommand command;
        const char* args;
        MessageDialog want;
    };
    // Each expected box lists kind, title, message, button, cancel button and parent, in the order
    // the checks below read them. Message leaves the cancel label empty, since it has one button.
    const std::vector<Case> cases = {
        {MessageCommand::Message, R"({"message": "已保存"})", {Kind::Info, "Quorvane", "已保存", "确定", "", "main"}},
        {MessageCommand::Message, R"({"message": "失败", "title": "导出", "kind": "error", "okButtonLabel": "好"})",
         {Kind::Error, "导出", "失败", "好", "", "main"}},
        {MessageCommand::Ask, R"({"message": "继续？", "kind": "warning"})", {Kind::Warning, "Quorvane", "继续？", "是", "否", "main"}},
        {MessageCommand::Ask, R"({"message": "继续？", "yesButtonLabel": "继续", "noButtonLabel": "停止"})",
         {Kind::Info, "Quorvane", "继续？", "继续", "停止", "main"}},
        {MessageCommand::Confirm, R"({"message": "删除？", "title": null, "kind": "info"})",
         {Kind::Info, "Quorvane", "删除？", "确定", "取消", "main"}},
        // An empty label would give a button nobody can read.
        {MessageCommand::Confirm, R"({"message": "删除？", "okButtonLabel": "", "cancelButtonLabel": "不删"})",
         {Kind::Info, "Quorvane", "删除？", "确定", "不删", "main"}},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the argument text to any failure inside the loop.
        SCOPED_TRACE(c.args);
        const MessageDialog got = qv::shell::parse_message_dialog_args(c.command, Json::parse(c.args), "main");
        EXPECT_EQ(got.kind, c.want.kind);
        EXPECT_EQ(got.title, c.want.title);
        EXPECT_EQ(got.message, c.want.message);
        EXPECT_EQ(got.button, c.want.button);
        EXPECT_EQ(got.cancel_button, c.want.cancel_button);
        EXPECT_EQ(got.parent, c.want.parent);
    }
}

// Errors name the key and the command, then give the reason, in one fixed form. kind accepts only
// info, warning and error, so "question" is refused.
TEST(MessageDialogArgs, WrongShapesAreRefusedWithTheFrameworkTexts) {
    struct Case {
        MessageCommand command;
        const char* args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {MessageCommand::Confirm, R"({})",
         "invalid args `message` for command `confirm`: command confirm missing required key message"},
        {MessageCommand::Message, R"({"message": 5})",
         "invalid args `message` for command `message`: invalid type: integer `5`, expected a string"},
        {MessageCommand::Ask, R"({"message": "x", "kind": "question"})",
         "invalid args `kind` for command `ask`: unknown variant `question`, expected one of `info`, `warning`, `error`"},
        {MessageCommand::Confirm, R"({"message": "x", "title": ["t"]})",
         "invalid args `title` for command `confirm`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        try {
            (void)qv::shell::parse_message_dialog_args(c.command, Json::parse(c.args), "main");
            // Reaching here means nothing was thrown, which is a failure. An exception of another
            // type leaves the test and fails it too.
            ADD_FAILURE() << "accepted";
        } catch (const qv::shell::InvalidArgs& e) {
            // The whole text must match, not just a prefix.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// Answers every box at once and keeps what it was asked.
class FakeBoxes final : public qv::shell::DialogPort {
  public:
    // The answer is given synchronously, before show_message returns, so each handler call
    // completes without a main loop.
    void show_message(const MessageDialog& dialog, std::function<void(bool)> on_closed) override {
        asked.push_back(dialog);
        on_closed(accept);
    }
    // The answer every box gets, set per round by the test.
    bool accept = false;
    // Each dialog shown, in order.
    std::vector<MessageDialog> asked;
};

// With the same fake answer, confirm and ask return it as a JSON bool, while message returns null.
// Two answers times three commands make six boxes, so message shows its box too.
TEST(MessageDialogCommands, AskAndConfirmAnswerTheButtonAndMessageAnswersNull) {
    FakeBoxes boxes;
    CommandRegistry plugins;
    qv::shell::register_message_dialog_commands(plugins, boxes);
    const Json args = Json::parse(R"({"message": "删除？"})");
    // Commands are registered under the plugin:dialog| prefix; a handler takes the parsed
    // arguments and the caller context.
    auto run = [&](const char* name) { return plugins.find(name)->handler(args, kMain); };
    for (const bool accept : {true, false}) {
        boxes.accept = accept;
        EXPECT_EQ(run("plugin:dialog|confirm"), qv::shell::CommandResult(Json(accept)));
        EXPECT_EQ(run("plugin:dialog|ask"), qv::shell::CommandResult(Json(accept)));
        EXPECT_EQ(run("plugin:dialog|message"), qv::shell::CommandResult(Json(nullptr)));
    }
    ASSERT_EQ(boxes.asked.size(), 6u);
}

// ---- the GTK boxes under a display ---------------------------------------------------------------

GtkWidget* open_box() {
    // Walks every toplevel and keeps the last visible message dialog, or null when none is shown.
    // Hidden dialogs are skipped, so a box on its way out does not count.
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    }
    // Only the list is freed; the windows in it are not owned by it.
    g_list_free(all);
    return found;
}

// Pumps the default main context without blocking until done() holds, giving up after the limit.
// When nothing was dispatched it sleeps 5 ms rather than spin. done() is checked before the
// deadline each round, so a condition that becomes true in time still passes.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Each test gets two shown windows, one named like the caller and one not, so a box can be checked
// to sit over its caller's window in particular.
class GtkMessageBoxes : public ::testing::Test {
  protected:
    void SetUp() override {
        int argc = 0;
        char** argv = nullptr;
        // Without a display gtk_init_check fails, and the test is skipped instead of failing. The
        // windows stay null, which TearDown allows.
        if (!gtk_init_check(&argc, &argv)) GTEST_SKIP() << "no display";
        // Marks this thread before any command runs, since the commands themselves run on other
        // threads.
        qv::shell::mark_main_thread();
        caller_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // The name matches the caller label that call() passes, and boxes are expected to sit over
        // this window.
        gtk_widget_set_name(caller_, "save-article");
        gtk_widget_show(caller_);
        other_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(other_, "main");
        gtk_widget_show(other_);
    }
    void TearDown() override {
        // A test may already have destroyed a window and set its pointer to null.
        if (caller_ != nullptr) gtk_widget_destroy(caller_);
        if (other_ != nullptr) gtk_widget_destroy(other_);
        // Drains pending events so destroy handlers and closing boxes finish before the next test.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // The command as the dispatcher runs it, on a thread of its own.
    std::future<qv::shell::CommandResult> call(CommandRegistry& plugins, const char* name, const char* args) {
        // The handler is copied into the task, and the arguments are parsed on this thread before
        // the task starts.
        const auto handler = plugins.find(name)->handler;
        return std::async(std::launch::async, [handler, args = Json::parse(args)] {
            return handler(args, CallerContext{"save-article", "save-article", "", true});
        });
    }

    // Holds the answer file of the first GTK test.
    qv::test::TempDir dir_;
    GtkWidget* caller_ = nullptr;
    GtkWidget* other_ = nullptr;
};

// The box sits modal over its caller's window and takes the test answer file's button by its label,
// the way a user's click would.
TEST_F(GtkMessageBoxes, SitOverTheirCallerAndTakeTheAnsweredButton) {
    // Boxes read their answer from this file; each case rewrites it before its command runs.
    const auto answers = dir_.path() / "answers";
    qv::shell::GtkMessageDialogs boxes({.auto_close = false, .answers = qv::shell::DialogTestAnswers(answers)});
    CommandRegistry plugins;
    qv::shell::register_message_dialog_commands(plugins, boxes);

    struct Case {
        const char* command;
        const char* args;
        const char* answer;  // the file's line; empty: no line, the window is closed
        Json want;
    };
    const std::vector<Case> cases = {
        {"plugin:dialog|confirm", R"({"message": "删除这篇文章？", "title": "删除"})", "确定", true},
        {"plugin:dialog|confirm", R"({"message": "删除这篇文章？", "title": "删除"})", "取消", false},
        {"plugin:dialog|confirm", R"({"message": "删除这篇文章？", "title": "删除"})", "", false},
        {"plugin:dialog|ask", R"({"message": "继续？", "title": "发布", "yesButtonLabel": "继续"})", "继续", true},
        {"plugin:dialog|ask", R"({"message": "继续？", "title": "发布"})", "确定", false},  // no such button
        {"plugin:dialog|message", R"({"message": "已导出", "title": "导出"})", "确定", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " answered " + c.answer);
        // The file is replaced each case with the label and a newline. For an empty answer it is
        // left empty, so no button is chosen and the box ends as a closed window.
        std::ofstream(answers, std::ios::trunc) << c.answer << (*c.answer ? "\n" : "");
        auto reply = call(plugins, c.command, c.args);
        GtkWidget* box = nullptr;
        // Waits for the box or the reply, whichever comes first, storing the box each round. A
        // reply with no box then fails the next check.
        ASSERT_TRUE(spin_until([&] { return (box = open_box()) != nullptr || reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        ASSERT_NE(box, nullptr) << "answered without a box";
        // Transient for caller_, not for other_, though both are shown.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), GTK_WINDOW(caller_));
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(box)));
        ASSERT_TRUE(spin_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        // Confirm and ask answer the chosen button as a bool. It is false for cancel, a closed
        // window, or a label that matches no button; message answers null.
        EXPECT_EQ(reply.get(), qv::shell::CommandResult(c.want));
        // The box must be gone before the next case, or open_box would find it again.
        ASSERT_TRUE(spin_until([] { return open_box() == nullptr; })) << "the box stayed";
    }
}

// An application that ends while a box is open still answers the waiting command, and a box asked
// for after that answers at once; closing the caller's window takes its box with it.
TEST_F(GtkMessageBoxes, AnswerFalseWhenTheirWindowOrTheApplicationGoes) {
    // Default options, with no answer file, so boxes wait until they are closed.
    qv::shell::GtkMessageDialogs boxes;
    CommandRegistry plugins;
    qv::shell::register_message_dialog_commands(plugins, boxes);

    auto gone_with_window = call(plugins, "plugin:dialog|confirm", R"({"message": "删除？"})");
    ASSERT_TRUE(spin_until([] { return open_box() != nullptr; }));
    // Destroying the caller's window takes its transient box with it, and the waiting confirm
    // answers false. Resetting caller_ keeps TearDown from destroying it twice.
    gtk_widget_destroy(caller_);
    caller_ = nullptr;
    ASSERT_TRUE(spin_until([&] { return gone_with_window.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(gone_with_window.get(), qv::shell::CommandResult(Json(false)));

    // The caller's window is gone by now, yet an ask still opens a box.
    auto open = call(plugins, "plugin:dialog|ask", R"({"message": "继续？"})");
    ASSERT_TRUE(spin_until([] { return open_box() != nullptr; }));
    // Fifty milliseconds without an answer shows the command is waiting on the box rather than
    // answering at once.
    EXPECT_EQ(open.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "answered before a choice";
    // close_all ends the open box, which answers false. A box asked for later answers false
    // without opening, as the next call checks.
    boxes.close_all();
    ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(open.get(), qv::shell::CommandResult(Json(false)));

    auto late = call(plugins, "plugin:dialog|confirm", R"({"message": "删除？"})");
    ASSERT_TRUE(spin_until([&] { return late.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(late.get(), qv::shell::CommandResult(Json(false)));
    // No box was opened for the late call.
    EXPECT_EQ(open_box(), nullptr);
}

// How light a box is drawn: the mean of its pixels' luminance, 0 (black) to 1 (white).
double drawn_lightness(GtkWidget* box) {
    // Renders the box into an off-screen RGB24 image and averages each pixel's luminance. The
    // weights are 0.2126 red, 0.7152 green and 0.0722 blue, with each byte scaled to 0..1. A white
    // pixel gives 0.2126+0.7152+0.0722 = 1; a pixel with every byte at 128 gives about 0.502.
    const int w = gtk_widget_get_allocated_width(box);
    const int h = gtk_widget_get_allocated_height(box);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(box, cr);
    cairo_destroy(cr);
    // Pushes pending drawing into the buffer before its bytes are read.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows are stride bytes apart, which may be more than four times the width.
    const int stride = cairo_image_surface_get_stride(surface);
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = data + y * stride + x * 4;  // B, G, R, unused
            sum += (0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2]) / 255.0;
        }
    }
    cairo_surface_destroy(surface);
    // Returns -1 when the box has no area, avoiding a division by zero.
    return w * h > 0 ? sum / (w * h) : -1;
}

// A box takes the stored theme as it opens, as the windows do: dark over a dark choice, light again
// once the choice is light.
TEST_F(GtkMessageBoxes, FollowTheStoredTheme) {
    // The callback reads stored by reference, so changing stored between cases changes what the
    // next box reads as it opens.
    qv::shell::GtkMessageDialogs boxes;
    std::string stored = "dark";
    boxes.follow_theme([&stored] { return stored; });
    CommandRegistry plugins;
    qv::shell::register_message_dialog_commands(plugins, boxes);
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        stored = theme;
        auto reply = call(plugins, "plugin:dialog|message", R"({"message": "已导出"})");
        GtkWidget* box = nullptr;
        // Waits until the box is mapped, so it has an allocated size to draw.
        ASSERT_TRUE(spin_until([&] { return (box = open_box()) != nullptr && gtk_widget_get_mapped(box); }));
        (void)spin_until([] { return !g_main_context_pending(nullptr); }, std::chrono::milliseconds(500));
        const double lightness = drawn_lightness(box);
        // A dark box averages below 0.5 and a light one above it.
        if (stored == "dark") {
            EXPECT_LT(lightness, 0.5);
        } else {
            EXPECT_GT(lightness, 0.5);
        }
        // Destroying the box closes it, which lets the message command answer before the next
        // case.
        gtk_widget_destroy(box);
        ASSERT_TRUE(
            spin_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    }
}

}  // namespace
