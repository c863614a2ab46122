/*
 * Gathers the OS name and version from the first os-release file that opens, plus the host name
 * and the processor count this process may use. Empty strings become "Unknown", so every string
 * field collect returns is non-empty.
 */
#include "sysinfo/system_info.hpp"

#include <sched.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::sysinfo {

namespace {

constexpr const char* kUnknown = "Unknown";

std::string or_unknown(std::string value) { return value.empty() ? kUnknown : std::move(value); }

// Strips one pair of matching outer quotes, then drops each backslash and keeps the character
// after it, so "a\"b" in quotes reads a"b. A lone trailing backslash stays.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
    // cut short. A failure gives an empty name, which later reads Unknown.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::uint64_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors in this process's affinity set. When that fails or gives zero, it uses
    // hardware_concurrency, and 1 if even that reports nothing.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::uint64_t>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

}  // namespace

std::string os_release_value(std::string_view text, std::string_view key) {
    std::string found;
    std::size_t pos = 0;
    // The loop runs once with pos equal to the size, so a last line without a newline is still
    // read. pos ends at size + 1.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The key must be followed directly by '=', so looking up NAME skips PRETTY_NAME= and
        // NAMES=. The size check keeps line[key.size()] in range.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            found = unquote(line.substr(key.size() + 1));  // a later line wins, as shells read it
        }
        pos = end + 1;
    }
    return found;
}

SystemInfo collect(const std::vector<std::filesystem::path>& release_files) {
    std::string text;
    // The first file that opens is used even if it holds no key. If none opens, text stays empty
    // and both OS fields read Unknown.
    for (const auto& file : release_files) {
        std::ifstream in(file);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        break;
    }
    return SystemInfo{
        .os_name = or_unknown(os_release_value(text, "NAME")),
        .os_version = or_unknown(os_release_value(text, "VERSION_ID")),
        .hostname = or_unknown(host_name()),
        .arch = "x86_64",
        .cpu_count = available_cpus(),
    };
}

SystemInfo collect() { return collect({"/etc/os-release", "/usr/lib/os-release"}); }

}  // namespace qv::sysinfo
