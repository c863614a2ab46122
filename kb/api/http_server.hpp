#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "util/cancel_token.hpp"

namespace qv::kb::api {

class ConnectionWatch;

// The connection a request arrived on, as its handler sees it while it runs on the connection's
// worker. The cancel token is made on first use and cancelled when the client goes away (the peer
// closes or resets), so outside work done for the request stops with it.
class Connection {
public:
    Connection(int fd, ConnectionWatch* watch) : fd_(fd), watch_(watch) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { end_request(); }

    CancelToken cancel_token();
    // Answering without reading the body: the connection closes after this reply.
    void close_after_reply() { close_after_ = true; }
    bool close_requested() const { return close_after_; }

    void begin_request();
    void end_request();

private:
    int fd_;
    ConnectionWatch* watch_;
    bool close_after_ = false;
    std::optional<CancelToken> token_;
    std::uint64_t watch_id_ = 0;
};

// The connection of the request being handled on this thread; null outside a served request.
Connection* current_connection();

// One thread that notices clients leaving: it polls the sockets of requests whose handlers asked
// for a cancel token and cancels the token of a socket the peer closed.
class ConnectionWatch {
public:
    ConnectionWatch();
    ~ConnectionWatch();
    std::uint64_t add(int fd, CancelToken token);
    void remove(std::uint64_t id);
    // Cancels every watched request (shutdown gave up waiting for them).
    void cancel_all();

private:
    struct Entry {
        int fd;
        CancelToken token;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 1;
    bool stop_ = false;
    std::thread thread_;
};

// cpp-httplib's server with our own connection loop, so that a request can reach its socket: the
// head checks close the connection instead of reading a refused body, and handlers get a cancel
// token tied to their client.
class HttpServer : public httplib::Server {
public:
    ConnectionWatch& watch() { return watch_; }
    // The library listens with a backlog of 5; a burst of parallel requests would see connections
    // dropped. Call after binding.
    void widen_backlog(int backlog);

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionWatch watch_;
};

}  // namespace qv::kb::api
