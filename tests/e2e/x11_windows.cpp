/*
 * Reads what a window manager would read from top-level windows on an X display: window_icons
 * splits the _NET_WM_ICON cardinal list into separate pictures, window_title reads _NET_WM_NAME as
 * UTF-8, and request_close asks windows to close. request_close opens its own connection and walks
 * the root's children owned by a process through for_each_window_of. It skips unmapped windows
 * and, when a title is given, those whose window_title differs, then sends each remaining one a
 * WM_DELETE_WINDOW client message. The first two use the caller's connection and leave it open.
 */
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
    // The list repeats width, height, then width*height pixels; e.g. 6 items 2,2,p,p,p,p give i=2,
    // n=4, one icon, and then i=6 ends the loop.
    for (unsigned long i = 0; format == 32 && i + 2 <= items;) {
        WindowIcon icon{values[i], values[i + 1], {}};
        i += 2;
        const unsigned long n = icon.width * icon.height;
        // A picture claiming more pixels than remain ends the parsing and keeps the pictures
        // before it; comparing with items - i keeps the sum from wrapping.
        if (n > items - i) break;
        for (unsigned long k = 0; k < n; ++k) icon.argb.push_back(static_cast<std::uint32_t>(values[i + k]));
        i += n;
        out.push_back(std::move(icon));
    }
    XFree(data);
    return out;
}

}  // namespace qv::e2e

namespace qv::e2e {

std::string window_title(Display* display, Window window) {
    const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, name_atom, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr && format == 8) {
        // At format 8 items counts bytes, so the title is copied by length and needs no
        // terminator; the 1024 is in 32-bit units, so at most 4096 bytes are read.
        out.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data) XFree(data);
    return out;
}

bool request_close(pid_t pid, std::string_view title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    bool sent = false;
    for_each_window_of(display, pid, [&](Window window) {
        XWindowAttributes attrs{};
        // Windows whose attributes cannot be read, and unmapped ones, are skipped.
        if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return;
        if (!title.empty() && window_title(display, window) != title) return;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = window;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(delete_window);
        ev.xclient.data.l[1] = CurrentTime;
        // With no event mask, the event goes to the client that owns the window.
        XSendEvent(display, window, False, NoEventMask, &ev);
        // True means a message was queued, not that any window closed.
        sent = true;
    });
    // Pushes the queued events to the server before the connection goes away.
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}  // namespace qv::e2e
