/*
 * Keeps the port and token of kb.json while that port can still be bound on loopback. Otherwise it
 * takes the first bindable port of the range, makes a new token from 64 random bytes and rewrites
 * the file through a temporary.
 */
#include "config/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/atomic_file.hpp"
#include "util/secure.hpp"

namespace qv::kb::config {

namespace {

// Returns nothing for a missing file, unparsable JSON, a non-object, wrong types or a port above
// 65535. A null field counts as absent.
std::optional<Runtime> read_usable(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Runtime rt;
    if (auto p = j.find("port"); p != j.end() && !p->is_null()) {
        // Negative or fractional ports such as -1 or 8080.5 make the whole file unusable.
        if (!p->is_number_unsigned()) return std::nullopt;
        const auto v = p->get<std::uint64_t>();
        if (v > 65535) return std::nullopt;
        rt.port = static_cast<std::uint16_t>(v);
    }
    if (auto a = j.find("auth"); a != j.end() && !a->is_null()) {
        if (!a->is_string()) return std::nullopt;
        rt.auth = a->get<std::string>();
    }
    // An absent port stays 0 and an absent token stays empty, so both fields are required.
    if (rt.port == 0 || rt.auth.empty()) return std::nullopt;
    return rt;
}

// Replaced through a temporary file, so a crash never leaves a half-written runtime file.
Status write_file(const std::filesystem::path& file, const std::string& bytes) {
    if (auto ok = qv::write_file_atomic(file, bytes, 0600); !ok) return fail(ok.error());
    return {};
}

}  // namespace

bool port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The same option the server's listener sets, so a port in TIME_WAIT counts as free.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port counts as free only if both bind and listen succeed, and only at this moment, since
    // the socket is closed right after.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

Result<std::string> new_token() {
    if (sodium_init() < 0) return fail("sodium init failed");
    auto* raw = static_cast<std::uint8_t*>(sodium_malloc(64));
    if (raw == nullptr) return fail("protected memory unavailable");
    auto ok = secure::random_bytes(std::span(raw, 64));
    // If the random bytes fail, the buffer is still released before the error is returned.
    std::string token = ok ? secure::base64(std::span<const std::uint8_t>(raw, 64)) : std::string();
    sodium_free(raw);  // wipes the random bytes
    if (!ok) return std::unexpected(ok.error());
    return token;
}

Result<Runtime> load(const std::filesystem::path& file, PortRange range) {
    // When the stored port is taken, the token is replaced as well, not only the port.
    if (auto rt = read_usable(file); rt && port_free(rt->port)) return *rt;
    Runtime fresh;
    // The counter is unsigned rather than uint16_t, so a range ending at 65535 still stops. The
    // default range 18080 to 18180 tries 101 ports.
    for (unsigned p = range.first; p <= range.last; ++p) {
        if (port_free(static_cast<std::uint16_t>(p))) {
            fresh.port = static_cast<std::uint16_t>(p);
            break;
        }
    }
    if (fresh.port == 0) {
        return fail_wrap("pick port: ", Error("no free port in [" + std::to_string(range.first) + ", " +
                                              std::to_string(range.last) + "]"));
    }
    auto token = new_token();
    if (!token) return std::unexpected(token.error());
    fresh.auth = std::move(*token);
    // ordered_json writes port before auth, in insertion order.
    nlohmann::ordered_json j = {{"port", fresh.port}, {"auth", fresh.auth}};
    if (auto w = write_file(file, j.dump()); !w) return fail_wrap("write kb.json: ", w.error());
    return fresh;
}

}  // namespace qv::kb::config
