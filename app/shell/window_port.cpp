/*
 * Builds the error text used for labels naming no window.
 */
#include "shell/window_port.hpp"

#include <fmt/format.h>

namespace qv::shell {

std::string window_not_found(std::string_view label) { return fmt::format("window not found: {}", label); }

}  // namespace qv::shell
