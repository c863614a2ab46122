/*
 * Turns "plugin:dialog|open" and "save" calls into file choosers, and the chosen paths back into
 * JSON. A call is parsed into a FileDialogRequest on the worker and handed to a FileDialogPort,
 * and the worker then blocks on a promise until the port's callback fires. GtkFileDialogs posts
 * the work to the main loop, builds a GTK chooser, and keeps one heap Open record per chooser in
 * open_ until it answers. The chooser's destroy handler frees the record. An automation mode
 * drives each chooser from test paths on a timer.
 */
#include "shell/plugins/file_dialog.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shell/args.hpp"
#include "shell/dialog_support.hpp"
#include "shell/main_thread.hpp"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

// Everything inside the options object is reported under the one argument the framework knows.
class Options {
  public:
    // The options argument is required and must be an object; otherwise the error uses the
    // framework's "invalid type" wording built with json_shape.
    Options(std::string_view command, const Json& args) : command_(command) {
        options_ = Args(command_, args).required<Json>("options");
        if (!options_.is_object()) fail(fmt::format("invalid type: {}, expected a map", json_shape(options_)));
    }

    template <class T>
    std::optional<T> get(std::string_view key) const {
        // Each field is parsed by a fresh Args over the inner object, and any error is re-thrown
        // so that it names the outer `options` argument.
        try {
            return Args(command_, options_).optional<T>(key);
        } catch (const InvalidArgs& e) {
            // Keep the reason, name the outer argument.
            const std::string text = e.what();
            // If the inner error has the shape fail itself produces, for example "invalid args
            // `multiple` for command `open`: invalid type: ...", only the reason after the marker
            // is kept. fail then re-wraps it under `options`. If the marker is absent, the whole
            // inner text becomes the reason.
            const std::string marker = fmt::format("` for command `{}`: ", command_);
            const auto at = text.find(marker);
            fail(at == std::string::npos ? text : text.substr(at + marker.size()));
        }
    }

    // A missing filters key yields an empty list. Anything present must be a list of objects, each
    // with a string name and a list of string extensions. The checks run in this order, so the
    // first bad part decides the message.
    std::vector<FileFilter> filters() const {
        std::vector<FileFilter> out;
        auto list = get<Json>("filters");
        if (!list) return out;
        if (!list->is_array()) fail(fmt::format("invalid type: {}, expected a sequence", json_shape(*list)));
        for (const Json& item : *list) {
            if (!item.is_object()) fail(fmt::format("invalid type: {}, expected a map", json_shape(item)));
            FileFilter filter;
            const auto name = item.find("name");
            if (name == item.end()) fail("missing field `name`");
            if (!name->is_string()) fail(fmt::format("invalid type: {}, expected a string", json_shape(*name)));
            filter.name = name->get<std::string>();
            const auto exts = item.find("extensions");
            if (exts == item.end()) fail("missing field `extensions`");
            if (!exts->is_array()) fail(fmt::format("invalid type: {}, expected a sequence", json_shape(*exts)));
            for (const Json& ext : *exts) {
                if (!ext.is_string()) fail(fmt::format("invalid type: {}, expected a string", json_shape(ext)));
                filter.extensions.push_back(ext.get<std::string>());
            }
            out.push_back(std::move(filter));
        }
        return out;
    }

  private:
    // Being noreturn lets get and filters call fail on a path that would otherwise need a return
    // value.
    [[noreturn]] void fail(const std::string& reason) const {
        throw InvalidArgs(fmt::format("invalid args `options` for command `{}`: {}", command_, reason));
    }

    std::string command_;
    Json options_;
};

CommandResult run_dialog(FileDialogPort& port, FileDialogRequest::Mode mode, const Json& args,
                         const CallerContext& caller) {
    // Parsing throws InvalidArgs before any chooser exists, so a malformed call never shows a
    // dialog.
    const FileDialogRequest request = parse_file_dialog_args(mode, args, caller.window_label);
    // The promise is shared with the callback, so it stays alive whichever thread runs done.
    // chosen.get() then blocks this worker until done runs, which the port guarantees happens
    // once.
    auto answer = std::make_shared<std::promise<FileDialogAnswer>>();
    auto chosen = answer->get_future();
    port.choose(request, [answer](FileDialogAnswer a) { answer->set_value(std::move(a)); });
    return file_dialog_result(request, chosen.get());
}

}  // namespace

FileDialogRequest parse_file_dialog_args(FileDialogRequest::Mode mode, const Json& args, std::string_view caller) {
    // Only open calls read multiple and directory; for a save call both stay false even when the
    // page sends them.
    const bool open = mode == FileDialogRequest::Mode::Open;
    const Options options(open ? "open" : "save", args);
    FileDialogRequest r;
    r.mode = mode;
    r.parent = std::string(caller);
    if (open) {
        r.multiple = options.get<bool>("multiple").value_or(false);
        r.directory = options.get<bool>("directory").value_or(false);
    }
    r.default_path = options.get<std::string>("defaultPath");
    // An empty defaultPath counts as none.
    if (r.default_path && r.default_path->empty()) r.default_path.reset();
    r.filters = options.filters();
    // Without a title, one of three built-in texts is used: save, folder choice or file open.
    // directory is already parsed at this point, so the folder text can be picked.
    r.title = options.get<std::string>("title").value_or(!open ? "保存文件" : r.directory ? "选择文件夹" : "打开文件");
    return r;
}

Json file_dialog_result(const FileDialogRequest& request, const FileDialogAnswer& answer) {
    // A cancel and an accepted chooser that returned no paths both give null.
    if (!answer || answer->empty()) return Json(nullptr);
    // Only an open call with multiple gets an array. Any other call gets the first path, so
    // ["/a","/b"] yields "/a".
    if (request.mode == FileDialogRequest::Mode::Open && request.multiple) return Json(*answer);
    return Json(answer->front());
}

std::string extension_pattern(std::string_view ext) {
    // "*.qvd", ".qvd" and "qvd" all reduce to "qvd"; an empty extension or "*" matches every file.
    if (ext.starts_with("*.")) ext.remove_prefix(2);
    else if (ext.starts_with(".")) ext.remove_prefix(1);
    if (ext.empty() || ext == "*") return "*";
    std::string out = "*.";
    for (const char c : ext) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
            // Setting or clearing bit 0x20 gives an ASCII letter's lower- and upper-case forms, so
            // "Qv1" becomes "*.[qQ][vV]1".
            const char lower = static_cast<char>(u | 0x20), upper = static_cast<char>(u & ~0x20);
            out += '[';
            out += lower;
            out += upper;
            out += ']';
        } else {
            // Glob metacharacters in the extension get a backslash so they match literally, and
            // non-letters are kept in their single form.
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
            out += c;
        }
    }
    return out;
}

StartPlace start_place(const std::optional<std::string>& default_path) {
    StartPlace place;
    // With no default path, or an empty one, both folder and name stay unset and the chooser opens
    // at its own starting place.
    if (!default_path || default_path->empty()) return place;
    const fs::path p(*default_path);
    std::error_code ec;
    // Errors from is_directory stay in ec and count as "not a folder"; an existing folder becomes
    // an absolute path.
    if (fs::is_directory(p, ec)) {
        place.folder = fs::absolute(p, ec);
        return place;
    }
    // The path may name a file that does not exist yet. Its folder is used only if that folder
    // exists, but its last part is used as the name either way: "/tmp/r.txt" with /tmp present
    // gives folder /tmp and name r.txt.
    if (p.has_parent_path()) {
        const fs::path parent = p.parent_path();
        if (fs::is_directory(parent, ec)) place.folder = fs::absolute(parent, ec);
    }
    if (p.has_filename()) place.name = p.filename().string();
    return place;
}

void register_file_dialog_commands(CommandRegistry& plugins, FileDialogPort& port) {
    // Both commands run on the LocalWork lane. port is captured by reference, so it must outlive
    // the registered handlers.
    plugins.add("plugin:dialog|open", [&port](const Json& args, const CallerContext& caller) {
        return run_dialog(port, FileDialogRequest::Mode::Open, args, caller);
    }, Lane::LocalWork);
    plugins.add("plugin:dialog|save", [&port](const Json& args, const CallerContext& caller) {
        return run_dialog(port, FileDialogRequest::Mode::Save, args, caller);
    }, Lane::LocalWork);
}

// ---- GTK -------------------------------------------------------------------------------------

struct GtkFileDialogs::Open {
    // The GtkFileDialogs whose open_ list holds this record; answer removes the record from it.
    GtkFileDialogs* owner = nullptr;
    GtkWidget* dialog = nullptr;
    FileDialogRequest request;
    std::function<void(FileDialogAnswer)> done;
    // Guards answer, because response, destroy, close_all and the destructor can all reach the
    // same record.
    bool answered = false;
    // Automation: the paths to answer with, and the ticks spent waiting for the chooser to take them.
    std::vector<std::string> test_paths;
    int test_ticks = 0;
    // Id of the running test timer, or zero when none runs, so on_destroy can stop it.
    guint test_source = 0;

    // Only the first call takes effect. Leaving the owner's list here is what makes the close_all
    // and destructor loops finish.
    void answer(FileDialogAnswer a) {
        if (answered) return;
        answered = true;
        std::erase(owner->open_, this);
        if (done) done(std::move(a));
    }
};

namespace {

using Open = GtkFileDialogs::Open;

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> out;
    // The returned list and each string in it belong to the caller, hence g_slist_free_full with
    // g_free.
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
        out.emplace_back(static_cast<const char*>(n->data));
    }
    g_slist_free_full(names, g_free);
    return out;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<Open*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
        // An accept with nothing selected is reported like a cancel.
        open->answer(paths.empty() ? FileDialogAnswer{} : FileDialogAnswer{std::move(paths)});
    } else {
        open->answer(std::nullopt);
    }
    // The chooser may still be inside its own handling of the response (a save checks its folder
    // first); it goes once that has returned.
    gtk_widget_hide(GTK_WIDGET(dialog));
    // The extra reference keeps the widget alive until the idle callback runs. Destroying it then
    // fires on_destroy, whose answer call is ignored because answered is already set.
    g_idle_add(
        [](gpointer w) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(w));
            g_object_unref(w);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(dialog));
}

// The window went some other way (its parent closed, the application ending): cancelled.
void on_destroy(GtkWidget*, gpointer data) {
    auto* open = static_cast<Open*>(data);
    // The timer holds the same record pointer, so it must stop before the record is freed.
    if (open->test_source != 0) {
        g_source_remove(open->test_source);
        open->test_source = 0;
    }
    open->answer(std::nullopt);
}

// Data destructor of the destroy connection: the record is deleted when GLib drops that handler,
// as the dialog goes away.
void free_open(gpointer data, GClosure*) { delete static_cast<Open*>(data); }

// Selects the rows of the chooser's file list that show the wanted paths.
void select_rows(GtkWidget* widget, const std::vector<std::string>& wanted) {
    // The chooser's file list is reached by walking its widget tree. A tree model column of type
    // GFile marks the file rows; a tree view without one is left alone.
    if (GTK_IS_TREE_VIEW(widget)) {
        GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
        int file_column = -1;
        for (int c = 0; model != nullptr && c < gtk_tree_model_get_n_columns(model) && file_column < 0; ++c) {
            if (gtk_tree_model_get_column_type(model, c) == G_TYPE_FILE) file_column = c;
        }
        if (file_column < 0) return;
        GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(widget));
        GtkTreeIter iter;
        for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
            GFile* file = nullptr;
            // gtk_tree_model_get hands out a new reference to the GFile, released after the
            // comparison.
            gtk_tree_model_get(model, &iter, file_column, &file, -1);
            if (file == nullptr) continue;
            gchar* path = g_file_get_path(file);
            if (path != nullptr && std::find(wanted.begin(), wanted.end(), path) != wanted.end()) {
                gtk_tree_selection_select_iter(selection, &iter);
            }
            g_free(path);
            g_object_unref(file);
        }
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        // forall also visits internal children, so the chooser's private file list is reached.
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) { select_rows(child, *static_cast<const std::vector<std::string>*>(data)); },
            const_cast<std::vector<std::string>*>(&wanted));
    }
}

void apply_test_paths(Open* open) {
    auto* chooser = GTK_FILE_CHOOSER(open->dialog);
    // A save chooser takes its folder and name directly, so only the first test path is used and
    // there is no selection to wait for.
    if (open->request.mode == FileDialogRequest::Mode::Save) {
        const fs::path p(open->test_paths.front());
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        return;
    }
    // Like a user: go to the folder, then pick among the rows the chooser shows there.
    if (open->test_ticks == 1) {
        gtk_file_chooser_set_current_folder(chooser, fs::path(open->test_paths.front()).parent_path().c_str());
    } else {
        select_rows(open->dialog, open->test_paths);
    }
}

// Answers the chooser the way a user would, once it shows the wanted selection; gives up (cancels)
// when the chooser never takes it, for example because a filter hides the file.
gboolean test_tick(gpointer data) {
    auto* open = static_cast<Open*>(data);
    ++open->test_ticks;
    auto* dialog = GTK_DIALOG(open->dialog);
    // An empty answer list means cancel, one tick after the chooser is shown.
    if (open->test_paths.empty()) {
        open->test_source = 0;
        gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
    }
    apply_test_paths(open);
    auto have = chosen_paths(GTK_FILE_CHOOSER(open->dialog));
    auto want = open->test_paths;
    // Both lists are sorted, so the order in which the chooser reports its paths does not matter.
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    if (have == want) {
        open->test_source = 0;
        gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
    }
    // 50 ticks at the 100 ms interval set in choose gives the chooser about five seconds before
    // the test gives up.
    if (open->test_ticks >= 50) {
        announce_dialog("chooser did not take the test paths", open->request.title);
        open->test_source = 0;
        gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
    }
    // Keeps ticking: the selection may take effect only after GTK has loaded the folder.
    return G_SOURCE_CONTINUE;
}

}  // namespace

GtkFileDialogs::GtkFileDialogs(DialogTestAnswers test_answers) : test_answers_(std::move(test_answers)) {}

// Each answer removes the record from open_, so the loop ends. Destroying the dialog then runs
// on_destroy, which does nothing more, and the record is freed.
GtkFileDialogs::~GtkFileDialogs() {
    // Only reached on the main thread after close_all, or with nothing open.
    while (!open_.empty()) {
        Open* o = open_.front();
        o->answer(std::nullopt);
        gtk_widget_destroy(o->dialog);
    }
}

void GtkFileDialogs::close_all() {
    // closing_ is set first, so choose work already posted but not yet run answers cancelled
    // instead of opening a new chooser.
    closing_ = true;
    while (!open_.empty()) {
        Open* o = open_.front();
        o->answer(std::nullopt);
        gtk_widget_destroy(o->dialog);
    }
}

void GtkFileDialogs::choose(const FileDialogRequest& request, std::function<void(FileDialogAnswer)> done) {
    // All GTK calls run inside the posted task on the main loop. choose returns at once, and done
    // is called from the main loop later.
    post([this, request, done = std::move(done)]() mutable {
        if (closing_) {
            done(std::nullopt);
            return;
        }
        const bool save = request.mode == FileDialogRequest::Mode::Save;
        // Save gets the save action, an open call with directory gets folder selection, and every
        // other call gets file open.
        const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWindow* parent = dialog_parent(request.parent);
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            request.title.c_str(), parent, action, "取消", GTK_RESPONSE_CANCEL,
            save ? "保存" : request.directory ? "选择" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        // Destroy-with-parent ties the chooser to its caller's window, so closing that window
        // reaches on_destroy and answers cancelled.
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, !save && request.multiple);
        // Overwrite confirmation is only for save; folder creation is allowed for save and for
        // folder choosing.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
        gtk_file_chooser_set_create_folders(chooser, save || request.directory);
        for (const auto& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // A filter without extensions matches every file.
            if (f.extensions.empty()) gtk_file_filter_add_pattern(filter, "*");
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the floating reference
        }
        const StartPlace place = start_place(request.default_path);
        if (place.folder) gtk_file_chooser_set_current_folder(chooser, place.folder->c_str());
        // A name fills the save field. For open, it preselects that file only when its folder is
        // known.
        if (place.name) {
            if (save) {
                gtk_file_chooser_set_current_name(chooser, place.name->c_str());
            } else if (place.folder) {
                gtk_file_chooser_select_filename(chooser, (*place.folder / *place.name).c_str());
            }
        }

        // The record joins open_ before the chooser is shown, so close_all can reach every visible
        // chooser.
        auto* open = new Open{this, dialog, std::move(request), std::move(done)};
        open_.push_back(open);
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
        // The destroy connection carries free_open, so the record is deleted together with this
        // connection.
        g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), open, free_open, GConnectFlags{});
        gtk_window_present(GTK_WINDOW(dialog));

        // In automation, each chooser consumes the next answer from test_answers_ and is
        // announced. It then gets a 100 ms timer that runs test_tick.
        if (test_answers_.active()) {
            open->test_paths = test_answers_.read();
            announce_dialog("chooser shown", open->request.title);
            open->test_source = g_timeout_add(100, test_tick, open);
        }
    });
}

}  // namespace qv::shell
