#include "api/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace qv::kb::api {

namespace {

thread_local Connection* tls_connection = nullptr;

// Waits up to `timeout_ms` for `events`; >0 ready, 0 time-out, <0 error.
int wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0 && (p.revents & POLLNVAL)) return -1;
        return rc;
    }
}

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

// A socket stream with per-call read and write time-outs and a small read buffer (the request
// reader takes the head a byte at a time).
class SocketStream final : public httplib::Stream {
public:
    SocketStream(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

    bool has_buffered() const { return pos_ < end_; }
    bool is_readable() const override { return has_buffered() || wait_for(fd_, POLLIN, read_ms_) > 0; }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_) > 0 && alive(); }

    ssize_t read(char* ptr, size_t size) override {
        if (has_buffered()) {
            const size_t n = std::min(size, end_ - pos_);
            std::memcpy(ptr, buf_ + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        if (size >= sizeof buf_) return recv_some(ptr, size);
        const ssize_t got = recv_some(buf_, sizeof buf_);
        if (got <= 0) return got;
        pos_ = 0;
        end_ = static_cast<size_t>(got);
        return read(ptr, size);
    }

    // Sends what the socket takes now and returns its count: a blocking send of a long reply would wait
    // for a client that stopped reading past the time-out, which is checked before each part.
    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (!is_writable()) return -1;
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    ssize_t recv_some(char* ptr, size_t size) {
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    bool alive() const {
        if (wait_for(fd_, POLLIN, 0) == 0) return true;
        char b;
        return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    int fd_;
    int read_ms_;
    int write_ms_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t end_ = 0;
};

}  // namespace

Connection* current_connection() { return tls_connection; }

CancelToken Connection::cancel_token() {
    if (!token_) {
        token_.emplace();
        if (watch_ != nullptr) watch_id_ = watch_->add(fd_, *token_);
    }
    return *token_;
}

void Connection::begin_request() {
    end_request();
    tls_connection = this;
}

void Connection::end_request() {
    if (watch_id_ != 0 && watch_ != nullptr) watch_->remove(watch_id_);
    watch_id_ = 0;
    token_.reset();
    if (tls_connection == this) tls_connection = nullptr;
}

ConnectionWatch::ConnectionWatch() : thread_([this] { run(); }) {}

ConnectionWatch::~ConnectionWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::uint64_t ConnectionWatch::add(int fd, CancelToken token) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        entries_.emplace(id, Entry{fd, std::move(token)});
    }
    changed_.notify_all();
    return id;
}

void ConnectionWatch::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void ConnectionWatch::cancel_all() {
    std::vector<CancelToken> tokens;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, e] : entries_) tokens.push_back(e.token);
    }
    for (const auto& t : tokens) t.cancel();
}

void ConnectionWatch::run() {
    constexpr int kPollMs = 50;
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || !entries_.empty(); });
            if (stop_) return;
            fds.clear();
            ids.clear();
            for (const auto& [id, e] : entries_) {
                fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
                ids.push_back(id);
            }
        }
        if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
        std::vector<CancelToken> gone;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
                // An entry removed meanwhile may name a socket already reused by another client.
                auto it = entries_.find(ids[i]);
                if (it == entries_.end()) continue;
                gone.push_back(it->second.token);
                entries_.erase(it);
            }
        }
        for (const auto& t : gone) t.cancel();
    }
}

void HttpServer::widen_backlog(int backlog) {
    // listen() again on a listening socket only changes its backlog.
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, backlog);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    SocketStream strm(sock, to_ms(read_timeout_sec_, read_timeout_usec_), to_ms(write_timeout_sec_, write_timeout_usec_));
    Connection conn(sock, &watch_);
    bool ret = false;
    // Each request waits for its first byte at most the keep-alive time; a stopping server ends idle
    // connections at once.
    auto next_request = [&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET) {
            if (strm.has_buffered()) return true;
            const int rc = wait_for(sock, POLLIN, 50);
            if (rc < 0) return false;
            if (rc > 0) return true;
            if (std::chrono::steady_clock::now() >= limit) return false;
        }
        return false;
    };
    for (std::size_t count = keep_alive_max_count_; count > 0 && next_request(); --count) {
        bool connection_closed = false;
        conn.begin_request();
        ret = process_request(strm, count == 1, connection_closed, nullptr);
        conn.end_request();
        if (!ret || connection_closed || conn.close_requested()) break;
    }
    if (conn.close_requested()) {
        // The client may still be sending the body we refused. Closing with unread data would reset
        // the connection and could cost the client our reply: end our side, then let the client
        // read the reply and close, discarding a little of what arrives meanwhile.
        ::shutdown(sock, SHUT_WR);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        char sink[16384];
        std::size_t drained = 0;
        while (drained < (1u << 20) && std::chrono::steady_clock::now() < limit && wait_for(sock, POLLIN, 50) > 0) {
            const ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace qv::kb::api
