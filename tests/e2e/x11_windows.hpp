#pragma once

// Top-level windows on the test's X display, as a window manager or a panel sees them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::e2e {

// Calls `visit` with each top-level window of the display that belongs to process `pid`.
template <class Visit>
inline void for_each_window_of(Display* display, pid_t pid, Visit visit) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            visit(children[i]);
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
}

// One picture of a window's _NET_WM_ICON: its size and its pixels as 0xAARRGGBB, row by row.
struct WindowIcon {
    unsigned long width = 0;
    unsigned long height = 0;
    std::vector<std::uint32_t> argb;
};

// Every picture the window offers as its icon; empty when it sets none.
std::vector<WindowIcon> window_icons(Display* display, Window window);

// The window's title as the window manager shows it (_NET_WM_NAME, UTF-8); empty when it has none.
std::string window_title(Display* display, Window window);

// Asks the shown top-level windows of `pid` titled `title` (all of them when it is empty) to
// close, the way a window manager's close button does. False when no such window is shown.
bool request_close(pid_t pid, std::string_view title = {});

}  // namespace qv::e2e
