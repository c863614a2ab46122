#pragma once

#include <functional>
#include <string_view>

#include "errors/error.hpp"

namespace qv::kb {

// Writes one log line to standard error and, once `setup_logging` opened it, to kb.log. Thread-safe.
void log_line(std::string_view text);

// Opens logs/kb.log (0600, appended). A file that cannot be opened is no failure: the log then goes to
// standard error only. Returns the closer to run at exit, or the failure to resolve the folders.
Result<std::function<void()>> setup_logging();

}  // namespace qv::kb
