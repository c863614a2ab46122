/*
 * Builds the single-line JSON records a run reports on standard output, a ready record or a
 * failure record, and writes them. failed() emits the failure record, wipes protected memory and
 * ends the process.
 */
#include "bootstrap/notify.hpp"

#include <unistd.h>

#include <cerrno>

#include "cryptic/crypto.hpp"
#include "util/json_text.hpp"

namespace qv::kb::notify {

std::string ready_line(long pid, std::string_view auth, std::uint16_t port, std::string_view home,
                       std::string_view version) {
    nlohmann::ordered_json j;
    j["pid"] = pid;
    j["auth"] = auth;
    j["port"] = port;
    j["login"] = false;
    j["home"] = home;
    j["chrome"] = "";
    j["edge"] = "";
    j["version"] = version;
    return to_safe_json(j) + "\n";
}

std::string failure_line(int code, std::string_view msg) {
    nlohmann::ordered_json j;
    // The code is stored as a signed byte, so the negative start-up codes such as -4 keep their
    // sign.
    j["code"] = static_cast<std::int8_t>(code);
    j["error"] = true;
    j["msg"] = msg;
    return to_safe_json(j) + "\n";
}

void emit(const std::string& line) {
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(1, line.data() + off, line.size() - off);
        // A write cut short by a signal is retried from the same offset; any other error or a
        // zero-byte write drops the rest of the line.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void failed(int code, std::string_view msg) {
    emit(failure_line(code, msg));
    cryptic::purge();
    ::_exit(255);
}

}  // namespace qv::kb::notify
