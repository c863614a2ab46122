/*
 * Decides whether GL can run on a GPU, using an environment switch and the render nodes in a
 * device folder; the no-argument form reads this process's environment and /dev/dri.
 */
#include "shell/rendering.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qv::shell {

bool gpu_rendering_available(const std::filesystem::path& dri, const char* force_software) {
    // Mesa's own switch; any value but "0" or "false" asks for software GL.
    if (force_software != nullptr && *force_software != 0) {
        const std::string_view v(force_software);
        if (v != "0" && v != "false") return false;
    }
    std::error_code ec;
    // An empty switch value counts as unset. A missing or unreadable folder ends the scan with
    // false; an entry such as renderD128 gives true, while a folder holding only card0 gives
    // false.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

bool gpu_rendering_available_here() {
    return gpu_rendering_available("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
}

}  // namespace qv::shell
