#include "x11_windows.hpp"

namespace qv::e2e {

std::vector<WindowIcon> window_icons(Display* display, Window window) {
    std::vector<WindowIcon> out;
    const Atom icon_atom = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Xlib hands 32-bit items over as longs.
    if (XGetWindowProperty(display, window, icon_atom, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success || data == nullptr) {
        return out;
    }
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; format == 32 && i + 2 <= items;) {
        WindowIcon icon{values[i], values[i + 1], {}};
        i += 2;
        const unsigned long n = icon.width * icon.height;
        if (n > items - i) break;
        for (unsigned long k = 0; k < n; ++k) icon.argb.push_back(static_cast<std::uint32_t>(values[i + k]));
        i += n;
        out.push_back(std::move(icon));
    }
    XFree(data);
    return out;
}

}  // namespace qv::e2e
