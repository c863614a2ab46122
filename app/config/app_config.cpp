/*
 * Checks at compile time that the version passed by the build matches the compiled-in one, and
 * builds the main window's settings.
 */
#include "config/app_config.hpp"

namespace qv::config {

#ifdef QV_APP_VERSION
static_assert(std::string_view(QV_APP_VERSION) == kVersion, "the build's version and the compiled-in one differ");
#endif

const WindowConfig& main_window() {
    // Built once, on the first call, and then returned by reference for the life of the program.
    static const WindowConfig config = [] {
        WindowConfig w;
        w.label = "main";
        w.url = "index.html";
        w.title = std::string(kProductName);
        w.width = 800;
        w.height = 600;
        w.maximized = true;
        w.visible = false;
        return w;
    }();
    return config;
}

}  // namespace qv::config
