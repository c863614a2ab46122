#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/http_server.hpp"
#include "util/request_context.hpp"

namespace qv::kb::api {

// One request as a handler sees it: the raw request and response plus the path parameters.
struct Context {
    const httplib::Request& req;
    httplib::Response& res;
    std::map<std::string, std::string> params;
    // The connection it came on; null when dispatched without a server.
    Connection* connection = nullptr;

    const std::string& param(const std::string& name) const;
    // Ends when the client goes away, so provider calls made for it stop too.
    RequestContext request_context();
};

using Handler = std::function<void(Context&)>;
// Returns false when it answered the request itself and nothing further may run.
using Middleware = std::function<bool(Context&)>;

// Routes by method and the segments of the raw request path, each decoded once after splitting
// (an id holding an encoded "/" stays one segment): a static segment wins over a ":name" parameter at the same
// place. Middlewares run in order before the route's handler. A path that differs from a route only
// by a trailing slash is redirected (301 for GET, 307 otherwise) before any middleware runs.
class Router {
public:
    class Group {
    public:
        Group group(const std::string& prefix, std::vector<Middleware> mws = {}) const;
        void get(const std::string& path, Handler h) const { add("GET", path, std::move(h)); }
        void post(const std::string& path, Handler h) const { add("POST", path, std::move(h)); }
        void put(const std::string& path, Handler h) const { add("PUT", path, std::move(h)); }
        void del(const std::string& path, Handler h) const { add("DELETE", path, std::move(h)); }
        void add(const std::string& method, const std::string& path, Handler h) const;

    private:
        friend class Router;
        Group(Router* r, std::string prefix, std::vector<Middleware> mws)
            : router_(r), prefix_(std::move(prefix)), mws_(std::move(mws)) {}
        Router* router_;
        std::string prefix_;
        std::vector<Middleware> mws_;
    };

    Router();
    ~Router();

    // Middlewares that run before every route added after this call, and before the 404 of an unknown path.
    void use(Middleware mw);
    Group root();

    // Answers the trailing-slash twin of a route with its redirect; false for any other path.
    bool redirect(const httplib::Request& req, httplib::Response& res) const;
    // Answers one request: routing, middlewares, handler, 404, and 500 for a handler that throws.
    void dispatch(const httplib::Request& req, httplib::Response& res);
    // Sees every reply once its handler has written it (not the body of a stream).
    void watch_replies(std::function<void(const httplib::Response&)> watch) { watch_ = std::move(watch); }
    // Hands every method and path of `server` to `dispatch`. Bodies are read here, at most
    // `max_body` bytes (the library sets no bound on a chunked one); a longer one is answered by
    // `too_large` and not read further.
    void install(httplib::Server& server, std::size_t max_body, Handler too_large);

private:
    struct Route;
    struct Node;
    void add_route(const std::string& method, const std::string& path, std::vector<Middleware> mws, Handler h);
    const Route* find(const std::string& method, const std::string& path,
                      std::map<std::string, std::string>& params) const;

    std::unique_ptr<Node> tree_;
    std::vector<Middleware> global_;
    std::function<void(const httplib::Response&)> watch_;
};

}  // namespace qv::kb::api
