#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <string>

#include "api/http_server.hpp"
#include "api/router.hpp"
#include "util/request_context.hpp"
#include "db/pool.hpp"
#include "generation/history.hpp"
#include "knowledge/store.hpp"
#include "prompt/store.hpp"
#include "vec/repo.hpp"

namespace qv::kb::api {

inline constexpr const char* kMasterKeyNotSet = "master key not set; call POST /api/v1/config/master-key first";
inline constexpr const char* kMasterKeyAlreadySet = "master key already set; ignored";

// The master-key flag: false at start, set once, never cleared while the process lives.
class MasterKeyFlag {
public:
    bool is_set() const {
        std::shared_lock lock(mutex_);
        return set_;
    }
    std::shared_mutex& mutex() { return mutex_; }
    bool set_locked() const { return set_; }
    void mark_locked() { set_ = true; }

private:
    mutable std::shared_mutex mutex_;
    bool set_ = false;
};

// Everything the routes share, built once at start-up.
struct Deps {
    std::shared_ptr<db::Pool> pool;
    std::string token;
    std::uint16_t port = 0;
    std::shared_ptr<vec::Repo> vectors;
    // Shared by the article stores of the imports and of the index rebuild.
    std::shared_ptr<knowledge::RunningImports> running_imports;
    std::shared_ptr<const prompt::Repo> prompts;
    std::shared_ptr<generation::History> history;
    std::shared_ptr<MasterKeyFlag> master_key;
    // Set when shutdown gives up waiting: open streams stop at their next write.
    std::shared_ptr<std::atomic<bool>> force_closed;
};

// Bodies above this are refused from the head, unread.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
inline constexpr const char* kBodyTooLarge = "request body too large (limit 32 MiB)";

// The raw "Authorization" value, else the "auth" query value, compared in constant time with the
// run's token.
bool token_admits(const std::string& token, const httplib::Request& req);
// The Host header names 127.0.0.1, localhost or [::1] with the service's port.
bool host_allowed(const httplib::Request& req, std::uint16_t port);
// The token gate: anything `token_admits` refuses is 401 with an empty body.
Middleware token_gate(std::string token);
// 425 until the master key has been handed over.
Middleware require_master_key(std::shared_ptr<MasterKeyFlag> flag);

// The router with the frame's routes; later route groups register on `v1` with the gate where needed.
struct Api {
    Deps deps;
    Router router;
    Router::Group v1() { return router.root().group("/api/v1"); }
    Middleware gate() { return require_master_key(deps.master_key); }

    // Work that runs beside the requests for the life of the service (the feed scheduler), on
    // threads of its own bound to `root`. Stopping cancels it and waits for it, so it is done
    // before the database closes.
    void run_in_background(std::function<void(const RequestContext&)> task);
    void cancel_background() { root_.cancel(); }
    void stop_background();
    ~Api() { stop_background(); }

private:
    CancelToken root_;
    std::vector<std::thread> background_;
};
// What can be decided from the head alone, before any byte of a body is read: 403 for a foreign
// Host; for a request with a body, the redirect of a trailing-slash twin, 401 without a valid token
// and 413 (with the envelope) over the limit. False when it answered; a connection whose body was
// left unread then closes.
bool admit_head(const Api& api, const httplib::Request& req, httplib::Response& res);
std::unique_ptr<Api> build(std::shared_ptr<db::Pool> pool, std::string token, std::uint16_t port);

// The HTTP server over the router: loopback, TCP_NODELAY, a worker per open stream.
class Server {
public:
    explicit Server(Api& api);
    ~Server();
    // Serves on 127.0.0.1:port in a background thread.
    void start();
    // True once serving has ended (the listener failed or was stopped).
    bool ended() const { return ended_.load(); }
    bool ended_with_error() const { return ended_ && !stopping_; }
    // Stops listening and waits up to `grace` for running requests; on time-out forces streams closed.
    // Returns true when the graceful path finished in time.
    bool shutdown(std::chrono::milliseconds grace);

private:
    Api& api_;
    HttpServer http_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
};

// GET http://127.0.0.1:port/ping until it answers 200, up to 100 tries 30 ms apart.
Status wait_alive(std::uint16_t port, const Server* server = nullptr);

}  // namespace qv::kb::api
