#pragma once

// The tray's menu and the show/hide logic of the main window, without any toolkit: the GTK tray
// (shell/plugins/tray.hpp) draws the model and forwards its clicks here.

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/opener.hpp"
#include "shell/window_port.hpp"

namespace qv::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "main-tray";

struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string text;
    std::vector<TrayMenuItem> children;

    bool separator() const { return id.empty(); }
    friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayLink {
    std::string_view id;
    std::string_view label;  // the name used in error lines
    std::string_view url;
};

// The five pages the menu opens, from the link table the interface shares.
const std::vector<TrayLink>& tray_links();
const TrayLink* find_tray_link(std::string_view id);

// The menu in display order; the toggle text follows the main window's visibility now.
std::vector<TrayMenuItem> build_tray_menu(WindowPort& windows);

// How the tray clicks of the toolkit reach the logic.
enum class TrayClick { LeftUp, LeftDown, Middle, Right, Double, Other };

class TrayController {
  public:
    struct Hooks {
        // Sets a newly built menu on the tray icon; absent until the icon exists.
        std::function<void(const std::vector<TrayMenuItem>&)> set_menu;
        // Starts the exit sequence in the background.
        std::function<void()> quit;
    };

    TrayController(WindowPort& windows, const std::atomic<bool>& startup_blocked, Opener& opener, Hooks hooks,
                   std::ostream& errors);

    void set_menu_hook(std::function<void(const std::vector<TrayMenuItem>&)> set_menu);

    void update_tray_menu();
    void show_window();
    void hide_window();
    void handle_menu_event(std::string_view id);
    void handle_tray_icon_event(TrayClick click);
    // The arguments and working folder of the second launch are not used.
    void handle_second_instance();

  private:
    WindowPort& windows_;
    const std::atomic<bool>& startup_blocked_;
    Opener& opener_;
    Hooks hooks_;
    std::ostream& errors_;
};

}  // namespace qv::shell
