/*
 * Builds a tree of path segments and answers each HTTP request by walking it. add_route places a
 * handler on the node its path leads to. A node's children are keyed by static segment, plus at
 * most one parameter child. find splits the raw path, decodes each segment and searches
 * depth-first: it prefers static children and backtracks into the parameter child when they fail.
 * dispatch joins these with trailing-slash redirects, the 404 reply and a 500 fallback for thrown
 * exceptions. install hands every method of the server to dispatch, and first reads request bodies
 * under a size cap.
 */
#include "api/router.hpp"

#include <stdexcept>

#include "text/percent.hpp"
#include "util/log.hpp"

namespace qv::kb::api {

namespace {

// Runs of slashes give no empty segments, and neither do leading or trailing slashes. For example,
// "/a//b/" yields {"a", "b"}, while "/" and "" both yield nothing.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

// param returns a reference to this string, so it must outlive every Context. An absent parameter
// therefore reads as empty.
const std::string kEmpty;

// The path of the request as sent, still percent-encoded: an encoded "/" inside an id must not
// split it into two segments.
std::string raw_path(const httplib::Request& req) {
    // Falls back to the decoded req.path only when the raw target is empty. Everything from the
    // first '?' onward is dropped.
    const std::string& target = req.target.empty() ? req.path : req.target;
    return target.substr(0, target.find('?'));
}

}  // namespace

const std::string& Context::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? kEmpty : it->second;
}

RequestContext Context::request_context() {
    // Without a connection there is nothing whose closing could cancel the request, so a default
    // context is returned.
    if (connection == nullptr) return RequestContext{};
    return RequestContext::for_request(connection->cancel_token());
}

struct Router::Route {
    std::vector<Middleware> mws;
    Handler handler;
};

// The parameter child's name is stored on its parent, in param_name. Every route that passes
// through this node must therefore use the same parameter name at this position.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    // Routes of this node, with and without a trailing slash kept apart.
    std::map<std::string, Route> routes;
    // Holds the routes whose registered path ended in "/". These are looked up only for request
    // paths that also end in "/".
    std::map<std::string, Route> slash_routes;
};

Router::Router() : tree_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::use(Middleware mw) { global_.push_back(std::move(mw)); }

Router::Group Router::root() { return Group(this, "", {}); }

// The prefix is appended verbatim, with no slash added. The parent's middlewares run before the
// ones given here.
Router::Group Router::Group::group(const std::string& prefix, std::vector<Middleware> mws) const {
    std::vector<Middleware> all = mws_;
    for (auto& m : mws) all.push_back(std::move(m));
    return Group(router_, prefix_ + prefix, std::move(all));
}

void Router::Group::add(const std::string& method, const std::string& path, Handler h) const {
    router_->add_route(method, prefix_ + path, mws_, std::move(h));
}

// Throws logic_error when two routes name the parameter at one position differently. It also
// throws when the same method and path (including a trailing slash) are added twice.
void Router::add_route(const std::string& method, const std::string& path, std::vector<Middleware> mws, Handler h) {
    Node* node = tree_.get();
    for (const auto& seg : split_path(path)) {
        if (seg.starts_with(':')) {
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->param_name = seg.substr(1);
            } else if (node->param_name != seg.substr(1)) {
                throw std::logic_error("conflicting parameter names at " + path);
            }
            node = node->param.get();
        } else {
            auto& next = node->statics[seg];
            if (!next) next = std::make_unique<Node>();
            node = next.get();
        }
    }
    // The global middlewares are copied at this point, so a later use() call does not reach routes
    // that were already added.
    std::vector<Middleware> all = global_;
    for (auto& m : mws) all.push_back(std::move(m));
    // The root path "/" has size 1, so it counts as no slash and goes into routes. "/prompts/"
    // goes into slash_routes.
    const bool slash = path.size() > 1 && path.back() == '/';
    auto& table = slash ? node->slash_routes : node->routes;
    if (table.contains(method)) throw std::logic_error("route added twice: " + method + " " + path);
    table.emplace(method, Route{std::move(all), std::move(h)});
}

const Router::Route* Router::find(const std::string& method, const std::string& path,
                                  std::map<std::string, std::string>& params) const {
    auto segs = split_path(path);
    // Split on the raw path, then decode each segment once.
    for (auto& seg : segs) seg = text::percent_decode(seg);
    const bool slash = path.size() > 1 && path.back() == '/';
    // An empty segment ("//") matches nothing.
    if (path.find("//") != std::string::npos || path.empty() || path[0] != '/') return nullptr;
    // Tries the static child first. If that subtree yields no route, it falls back to the
    // parameter child. Parameters are recorded only while unwinding a successful match, so an
    // abandoned branch leaves none behind. For example, with routes "/a/:id/x" and "/a/b/y", a
    // request for "/a/b/x" fails under static "b", then matches through the parameter child with
    // id = "b".
    std::function<const Route*(const Node*, std::size_t)> walk = [&](const Node* n, std::size_t i) -> const Route* {
        if (i == segs.size()) {
            const auto& table = slash ? n->slash_routes : n->routes;
            auto it = table.find(method);
            return it == table.end() ? nullptr : &it->second;
        }
        if (auto it = n->statics.find(segs[i]); it != n->statics.end()) {
            if (const Route* r = walk(it->second.get(), i + 1)) return r;
        }
        if (n->param) {
            if (const Route* r = walk(n->param.get(), i + 1)) {
                params.emplace(n->param_name, segs[i]);
                return r;
            }
        }
        return nullptr;
    };
    return walk(tree_.get(), 0);
}

// Returns false when the path is itself routable, and also when its toggled twin is not. For
// example, GET "/prompts/" with only "/prompts" registered gets a 301 to "/prompts", plus the
// original query. For "/" the twin is "//", which find rejects.
bool Router::redirect(const httplib::Request& req, httplib::Response& res) const {
    std::string twin = raw_path(req);
    std::map<std::string, std::string> ignored;
    if (find(req.method, twin, ignored) != nullptr) return false;
    if (twin.size() > 1 && twin.back() == '/') {
        twin.pop_back();
    } else {
        twin += '/';
    }
    if (find(req.method, twin, ignored) == nullptr) return false;
    std::string location = twin;
    // The query is taken from req.target, because raw_path has already cut it off.
    if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
    // 307 keeps the method and body on the second request, which POST, PUT and DELETE need.
    res.status = req.method == "GET" ? 301 : 307;
    res.set_header("Location", location);
    return true;
}

void Router::dispatch(const httplib::Request& req, httplib::Response& res) {
    Context ctx{req, res, {}, current_connection()};
    try {
        const std::string path = raw_path(req);
        const Route* route = find(req.method, path, ctx.params);
        if (route == nullptr) {
            // The redirect is decided before any middleware runs, so a gate cannot block the
            // redirect reply.
            if (redirect(req, res)) return;
            // Lets a global middleware answer an unknown path in place of the 404.
            for (const auto& mw : global_) {
                if (!mw(ctx)) return;
            }
            res.status = 404;
            res.set_content("404 page not found", "text/plain; charset=utf-8");
            return;
        }
        for (const auto& mw : route->mws) {
            if (!mw(ctx)) return;
        }
        route->handler(ctx);
        // A response whose status is still -1 here was given no status by the handler, so it is
        // set to 200. watch_ sees only this path, never a redirect, a 404, a middleware refusal or
        // an exception.
        if (res.status == -1) res.status = 200;
        if (watch_) watch_(res);
    } catch (const std::exception& e) {
        log_line(std::string("[kb] handler panic: ") + e.what());
        res.status = 500;
        // Clears whatever the handler had already written, so a 500 never carries partial headers
        // or a partial body.
        res.body.clear();
        res.headers.clear();
    } catch (...) {
        log_line("[kb] handler panic");
        res.status = 500;
        res.body.clear();
        res.headers.clear();
    }
}

// The reading handler gathers the body in chunks. For example, with max_body 1024, chunks of 600
// and 600 bytes stop the read at the second chunk, and that request is answered by too_large
// instead.
void Router::install(httplib::Server& server, std::size_t max_body, Handler too_large) {
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    auto reading = [this, max_body, too_large](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& read) {
        std::string body;
        bool over = false;
        read([&](const char* data, std::size_t n) {
            if (body.size() + n > max_body) {
                over = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        if (over) {
            Context ctx{req, res, {}, current_connection()};
            // too_large gets a Context with no path parameters, and no middleware runs before it.
            return too_large(ctx);
        }
        // Handlers read `req.body` as usual; the request is the library's own non-const object.
        const_cast<httplib::Request&>(req).body = std::move(body);
        dispatch(req, res);
    };
    // Every path, also one whose decoded form holds a line break (which "." does not match): the
    // library would answer such a request itself, with an empty body.
    const std::string any = R"([\s\S]*)";
    server.Get(any, plain);
    server.Options(any, plain);
    // Requests the library expects no body for take the plain handler.
    server.Post(any, reading);
    server.Post(any, plain);
    server.Put(any, reading);
    server.Put(any, plain);
    server.Patch(any, reading);
    server.Patch(any, plain);
    server.Delete(any, reading);
    server.Delete(any, plain);
}

}  // namespace qv::kb::api
