#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::kb::notify {

// The one state line of a run, written to standard output.
std::string ready_line(long pid, std::string_view auth, std::uint16_t port, std::string_view home,
                       std::string_view version);
std::string failure_line(int code, std::string_view msg);

void emit(const std::string& line);
// Prints the failure line, wipes protected memory and ends the process with status 255 at once.
[[noreturn]] void failed(int code, std::string_view msg);

}  // namespace qv::kb::notify
