/*
 * Builds the service's HTTP front: the router and its shared dependencies, the checks made on a
 * request head before any body is read, the loopback server and a readiness probe. `build` fills
 * `Deps`, registers the open ping and check routes, adds the token gate and lets each route group
 * register under /api/v1. `Server` runs `admit_head` before routing, so a foreign Host, a bad
 * token or an oversized declared body is answered unread. `start` binds before the listening
 * thread starts, `shutdown` stops it gracefully or forces streams closed, and `wait_alive` polls
 * /ping until this listener answers.
 */
#include "api/api.hpp"

#include <strings.h>

#include <condition_variable>
#include <thread>

#include "api/envelope.hpp"
#include "api/generate_routes.hpp"
#include "api/history_routes.hpp"
#include "api/knowledge_routes.hpp"
#include "api/prompt_routes.hpp"
#include "api/system_routes.hpp"
#include "cryptic/crypto.hpp"
#include "text/whitespace.hpp"
#include "util/log.hpp"
#include "util/secure.hpp"

namespace qv::kb::api {

namespace {

// Fewer workers than open streams would stall requests behind long generations.
constexpr std::size_t kWorkers = 64;

// Status is set directly, not through `reply`, because the envelope always goes out as HTTP 200; a
// refused caller gets a bare 401 with no body.
void unauthorized(Context& c) {
    c.res.status = 401;
    c.res.body.clear();
}

// An absent or null `key` reads as empty and is refused like a blank one, and a non-string `key`
// is refused too. Once a key is installed, any later post gets only the already-set notice.
void register_config(Router::Group config, const std::shared_ptr<MasterKeyFlag>& flag) {
    config.post("/master-key", [flag](Context& c) {
        auto body = json_body(c);
        if (!body) return bad_request(c);
        std::string key;
        if (const auto* k = member(*body, "key"); k != nullptr && !k->is_null()) {
            if (!k->is_string()) return bad_request(c);
            key = k->get<std::string>();
        }
        if (qv::text::trim(key).empty()) return bad_request(c);
        // A unique_lock on the shared_mutex is exclusive, so the test, the install and the flag
        // change happen as one step: two concurrent posts cannot both install a key, and `is_set`
        // readers wait until the flag is marked.
        std::unique_lock lock(flag->mutex());
        if (flag->set_locked()) return notice(c, kMasterKeyAlreadySet);
        cryptic::init_master_key(key);
        std::fill(key.begin(), key.end(), '\0');
        flag->mark_locked();
        ok(c);
    });
    config.get("/master-key/status", [flag](Context& c) {
        nlohmann::ordered_json data;
        data["set"] = flag->is_set();
        ok(c, data);
    });
}

}  // namespace

// The Authorization value is compared whole, with no scheme prefix removed; the `auth` query value
// is used only when that header is absent or empty. An empty run token admits nothing, not even an
// empty presented value.
bool token_admits(const std::string& token, const httplib::Request& req) {
    std::string presented = req.get_header_value("Authorization");
    if (presented.empty()) presented = req.get_param_value("auth");
    return !token.empty() && secure::equal(presented, token);
}

Middleware token_gate(std::string token) {
    return [token = std::move(token)](Context& c) {
        if (token_admits(token, c.req)) return true;
        unauthorized(c);
        return false;
    };
}

bool host_allowed(const httplib::Request& req, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    const std::string host = req.get_header_value("Host");
    if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
    const std::string name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || name == "[::1]" || ::strcasecmp(name.c_str(), "localhost") == 0;
}

bool admit_head(const Api& api, const httplib::Request& req, httplib::Response& res) {
    const Deps& deps = api.deps;
    Context c{req, res, {}};
    // Closing after the reply matters because the body was never read: its bytes would otherwise
    // be parsed as the next request on the same connection.
    auto refuse = [&](int status) {
        res.status = status;
        res.set_header("Connection", "close");
        if (Connection* conn = current_connection()) conn->close_after_reply();
        return false;
    };
    if (!host_allowed(req, deps.port)) {
        res.body.clear();
        return refuse(403);
    }
    // A request with neither chunked encoding nor a non-zero Content-Length has no body to leave
    // unread. It passes here and meets the router's own token gate instead; an absent
    // Content-Length reads as 0.
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    const std::uint64_t length = req.get_header_value<std::uint64_t>("Content-Length");
    if (!chunked && length == 0) return true;
    // The redirect of a trailing-slash twin comes before the token gate, and needs no body either.
    if (api.router.redirect(req, res)) return refuse(res.status);
    if (!token_admits(deps.token, req)) {
        unauthorized(c);
        return refuse(401);
    }
    // Only a declared length is checked; a chunked body has length 0 here and is bounded by the
    // limits set on the server and router.
    if (length > kMaxBodyBytes) {
        reply(c, 413, kBodyTooLarge);
        return refuse(413);
    }
    return true;
}

Middleware require_master_key(std::shared_ptr<MasterKeyFlag> flag) {
    return [flag = std::move(flag)](Context& c) {
        if (flag->is_set()) return true;
        notice(c, kMasterKeyNotSet);
        return false;
    };
}

// `deps.token` takes its copy before the gate below takes `token` by move. In the other order
// `deps.token` would be empty, and `admit_head` would refuse every request with a body.
std::unique_ptr<Api> build(std::shared_ptr<db::Pool> pool, std::string token, std::uint16_t port) {
    auto api = std::make_unique<Api>();
    api->deps.pool = pool;
    api->deps.token = token;
    api->deps.port = port;
    api->deps.master_key = std::make_shared<MasterKeyFlag>();
    api->deps.force_closed = std::make_shared<std::atomic<bool>>(false);
    api->deps.vectors = std::make_shared<vec::Repo>(pool, vec::Repo::kDefaultDim);
    api->deps.running_imports = std::make_shared<knowledge::RunningImports>();
    api->deps.prompts = std::make_shared<prompt::Repo>(pool);
    api->deps.history = std::make_shared<generation::History>(pool);
    if (auto seeded = api->deps.prompts->ensure_builtin(); !seeded) {
        log_line(std::string("[kb] ensure builtin prompts: ") + seeded.error().text());
    }

    Router& r = api->router;
    auto empty_ok = [](Context& c) {
        c.res.status = 200;
        c.res.body.clear();
    };
    // The first reply that meets SQLite's word for a damaged file tells of the damage.
    r.watch_replies([weak = std::weak_ptr<db::Pool>(pool)](const httplib::Response& res) {
        // Only envelopes with code 500, as `failed` sends, whose text carries `db::kMalformed`
        // mark the pool damaged. The pool is held weakly so the router's watcher does not keep it
        // alive.
        if (!res.body.starts_with(R"({"code":500,)") || res.body.find(db::kMalformed) == std::string::npos)
            return;
        if (auto p = weak.lock()) p->mark_damaged(db::kMalformed);
    });
    // Registered before the token gate is added, each answers with an empty 200; `wait_alive`
    // sends no token and relies on /ping answering.
    r.root().get("/ping", empty_ok);
    r.root().get("/check", empty_ok);
    r.use(token_gate(std::move(token)));

    // The config group is registered without `api.gate()`, so the master key can be posted while
    // it is still unset.
    register_config(api->v1().group("/config"), api->deps.master_key);
    register_knowledge(*api);
    register_prompts(*api);
    register_generate(*api);
    register_history(*api);
    register_system(*api);
    return api;
}

void Api::run_in_background(std::function<void(const RequestContext&)> task) {
    background_.emplace_back([task = std::move(task), ctx = RequestContext::for_request(root_)] { task(ctx); });
}

// Cancelled before the joins so each task is asked to stop before it is waited for; the cleared
// vector makes the destructor's later call join nothing.
void Api::stop_background() {
    root_.cancel();
    for (std::thread& t : background_) {
        if (t.joinable()) t.join();
    }
    background_.clear();
}

Server::Server(Api& api) : api_(api) {
    http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    http_.set_tcp_nodelay(true);
    // SO_REUSEADDR alone: a restart may take the port over from its own TIME_WAIT connections, but no
    // second listener can share it (the library's default, SO_REUSEPORT, would allow that).
    http_.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A client that stops sending or reading for this long loses its connection and its worker.
    http_.set_read_timeout(10, 0);
    http_.set_write_timeout(30, 0);
    http_.set_keep_alive_max_count(1000);
    // Bodies of GET and OPTIONS are read by the library; this bounds them too.
    http_.set_payload_max_length(kMaxBodyBytes);
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return admit_head(api_, req, res) ? httplib::Server::HandlerResponse::Unhandled
                                               : httplib::Server::HandlerResponse::Handled;
    });
    http_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Context c{req, res, {}};
        reply(c, 413, kBodyTooLarge);
        res.status = 413;
        return httplib::Server::HandlerResponse::Handled;
    }));
    // The callback answers a body found over the limit while routing; the connection closes
    // because the rest of that body is left unread.
    api_.router.install(http_, kMaxBodyBytes, [](Context& c) {
        reply(c, 413, kBodyTooLarge);
        c.res.status = 413;
        c.res.set_header("Connection", "close");
        if (c.connection != nullptr) c.connection->close_after_reply();
    });
}

Server::~Server() {
    if (thread_.joinable()) {
        stopping_ = true;
        http_.stop();
        thread_.join();
    }
}

void Server::start() {
    // Bound here, before the readiness probe: a port that another process took since it was checked
    // must fail this start, not let the probe reach that other listener.
    if (!http_.bind_to_port("127.0.0.1", api_.deps.port)) {
        // A failed bind sets `ended_` while `stopping_` is false, so `ended_with_error` is true
        // and `wait_alive` stops polling at once.
        ended_ = true;
        return;
    }
    http_.widen_backlog(128);
    thread_ = std::thread([this] {
        http_.listen_after_bind();
        ended_ = true;
    });
}

// With a grace of 2000 ms, this polls every 10 ms for up to 2 s. If serving has not ended by then,
// it sets `force_closed`, cancels the watched connections and waits up to 5 s more. The result
// reflects only the first phase, so a forced end still returns false.
bool Server::shutdown(std::chrono::milliseconds grace) {
    stopping_ = true;
    http_.stop();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool graceful = ended_.load();
    if (!graceful) {
        api_.deps.force_closed->store(true);
        http_.watch().cancel_all();
        // Streams notice at their next write; give them a moment, then leave them behind.
        const auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ended_ && std::chrono::steady_clock::now() < hard) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The thread is joined only if serving ended; otherwise it is detached, so this call returns
    // within grace plus 5 s.
    if (ended_ && thread_.joinable()) {
        thread_.join();
    } else if (thread_.joinable()) {
        thread_.detach();
    }
    return graceful;
}

Status wait_alive(std::uint16_t port, const Server* server) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    client.set_write_timeout(2, 0);
    for (int i = 0; i < 100; ++i) {
        // A listener that already failed cannot be the one answering: the port belongs to someone else.
        if (server != nullptr && server->ended()) break;
        auto res = client.Get("/ping");
        // `ended()` is checked again after the answer: if this listener ended while the ping was
        // in flight, the 200 came from another process.
        if (res && res->status == 200 && (server == nullptr || !server->ended())) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return fail("ping http://127.0.0.1:" + std::to_string(port) + "/ping timeout");
}

}  // namespace qv::kb::api
