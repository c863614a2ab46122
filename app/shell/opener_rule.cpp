/*
 * Decides whether a link click goes to the desktop handler, checking the button and modifiers
 * before looking at the URL.
 */
#include "shell/opener_rule.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qv::shell {

bool opens_externally(const LinkClick& click) {
    if (click.button != 1 || click.meta || click.alt) return false;
    if (!click.new_window && !click.ctrl && !click.shift) return false;
    const auto colon = click.url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(click.url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace qv::shell
