#pragma once

#include <string_view>

namespace qv::shell {

// A primary click on a link, as the web view reports it.
struct LinkClick {
    unsigned button = 1;
    bool ctrl = false, shift = false, alt = false, meta = false;
    bool new_window = false;  // the link's target is "_blank"
    std::string_view url;
};

// Whether the click leaves the web view and goes to the desktop's handler: a primary click without
// Meta or Alt on a "_blank" link, or with Ctrl or Shift, to an http, https, mailto or tel address.
bool opens_externally(const LinkClick& click);

}  // namespace qv::shell
