/*
 * Turns tray menu clicks, icon clicks and second launches into requests on the main window through
 * WindowPort. After each show or hide that succeeds, it rebuilds the menu through the set_menu
 * hook, so the toggle text follows the window's visibility. Menu ids other than quit and toggle
 * are looked up in the link table and opened. A failed open is written as one line to the error
 * stream.
 */
#include "shell/tray_menu.hpp"

#include <algorithm>

namespace qv::shell {

// Built once on the first call from the included table and kept for the rest of the program, so
// find_tray_link can hand out pointers into it.
const std::vector<TrayLink>& tray_links() {
    static const std::vector<TrayLink> links = {
#include "shell/links_table.inc"
    };
    return links;
}

const TrayLink* find_tray_link(std::string_view id) {
    const auto& links = tray_links();
    // Linear search by id where the first match wins. An id with no link, such as toggle, quit or
    // an empty separator id, gives nullptr.
    const auto it = std::ranges::find(links, id, &TrayLink::id);
    return it == links.end() ? nullptr : &*it;
}

std::vector<TrayMenuItem> build_tray_menu(WindowPort& windows) {
    // Any error from is_visible counts as hidden, so the toggle item then offers to show the
    // window.
    const auto visible = windows.is_visible(kMainWindow);  // a missing window is an error: "show"
    const bool shown = visible && *visible;
    return {
        {"toggle", shown ? "隐藏窗口" : "显示窗口", {}},
        {"website", "打开官网", {}},
        {"manual", "使用手册", {}},
        {"mcp", "MCP服务", {}},
        {"issue_submenu", "反馈问题", {{"issue_github", "Github Issues", {}}, {"issue_gitee", "Gitee Issues", {}}}},
        {"", "", {}},
        {"quit", "退出", {}},
    };
}

TrayController::TrayController(WindowPort& windows, const std::atomic<bool>& startup_blocked, Opener& opener,
                               Hooks hooks, std::ostream& errors)
    : windows_(windows), startup_blocked_(startup_blocked), opener_(opener), hooks_(std::move(hooks)),
      errors_(errors) {}

void TrayController::set_menu_hook(std::function<void(const std::vector<TrayMenuItem>&)> set_menu) {
    hooks_.set_menu = std::move(set_menu);
}

void TrayController::update_tray_menu() {
    // Does nothing until a set_menu hook is given, so calls made before the icon exists are
    // dropped rather than queued.
    if (hooks_.set_menu) hooks_.set_menu(build_tray_menu(windows_));
}

void TrayController::show_window() {
    // While startup is blocked, the window stays as it is and the menu is not rebuilt.
    if (startup_blocked_.load()) return;
    if (!windows_.exists(kMainWindow)) return;
    (void)windows_.unminimize(kMainWindow);
    // A failed show stops here: no focus is requested and the menu keeps its old toggle text. The
    // unminimize result above is ignored.
    if (!windows_.show(kMainWindow)) return;
    (void)windows_.set_focus(kMainWindow);
    update_tray_menu();
}

void TrayController::hide_window() {
    if (!windows_.exists(kMainWindow)) return;
    if (windows_.hide(kMainWindow)) update_tray_menu();
}

void TrayController::handle_menu_event(std::string_view id) {
    if (id == "quit") {
        if (hooks_.quit) hooks_.quit();
        return;
    }
    if (id == "toggle") {
        if (!windows_.exists(kMainWindow)) return;
        const auto visible = windows_.is_visible(kMainWindow);
        if (visible && *visible) {
            hide_window();
        } else {
            show_window();
        }
        return;
    }
    // Reached by every other id. Ids that name no link, such as issue_submenu, do nothing.
    if (const TrayLink* link = find_tray_link(id)) {
        if (auto opened = opener_.open_url(std::string(link->url)); !opened) {
            errors_ << "[tray] 打开" << link->label << "失败: " << opened.error() << "\n" << std::flush;
        }
    }
}

void TrayController::handle_tray_icon_event(TrayClick click) {
    // Only a left-button release acts here; every other click kind is ignored.
    if (click == TrayClick::LeftUp) show_window();
}

void TrayController::handle_second_instance() {
    if (startup_blocked_.load()) return;
    if (!windows_.exists(kMainWindow)) return;
    const auto visible = windows_.is_visible(kMainWindow);
    // Already visible: it only asks for focus and unminimize, with no show and no menu rebuild,
    // since the toggle text stays right.
    if (visible && *visible) {
        (void)windows_.set_focus(kMainWindow);
        (void)windows_.unminimize(kMainWindow);
        return;
    }
    show_window();
}

}  // namespace qv::shell
