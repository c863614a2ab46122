#include "daemon.hpp"

#include <cstdio>
#include <iostream>
#include <thread>

namespace qv::standin {

// Each line of data becomes its own data: line, and empty data still gives one empty data: line.
// For example, event x with data "a\nb" gives "event: x", "data: a", "data: b" and the blank line
// that ends the block. An empty event name leaves out the event line.
std::string sse_block(const std::string& event, const std::string& data) {
    std::string out;
    if (!event.empty()) out += "event: " + event + "\n";
    std::size_t start = 0;
    while (true) {
        auto nl = data.find('\n', start);
        out += "data: " + data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out + "\n";
}

bool same_secret(const std::string& a, const std::string& b) {
    // Every byte of the longer text is looked at, whatever the lengths and the first difference.
    const std::size_t n = std::max(a.size(), b.size());
    // A length mismatch alone already makes the result false; the shorter text is padded with zero
    // bytes so the loop still runs over the longer length.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// A new subscriber only receives blocks published after it joins.
std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(s);
    return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, s);
}

void EventHub::publish(const std::string& block) {
    std::lock_guard lock(mutex_);
    // Every subscriber gets its own copy; notify_all wakes all waiting next calls, and each one
    // checks only its own queue.
    for (auto& s : subscribers_) s->blocks.push_back(block);
    changed_.notify_all();
}

std::optional<std::string> EventHub::next(const std::shared_ptr<Subscriber>& s, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || !s->blocks.empty(); });
    // Closing wins: once the hub is closed, next returns nullopt even if blocks are still queued.
    if (closed_ || s->blocks.empty()) return std::nullopt;
    std::string block = std::move(s->blocks.front());
    s->blocks.pop_front();
    return block;
}

void EventHub::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool EventHub::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// The mutex keeps lines from concurrent handlers from interleaving; the flush makes each line
// readable by the parent process at once.
void StateOut::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// store_ and script_ read config_, which is declared before them and so already holds the moved
// config.
Daemon::Daemon(Config config)
    : config_(std::move(config)), store_(config_.home), script_(config_.script) {
    // Streams hold a worker each for as long as they run.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_keep_alive_timeout(1);
    server_.set_read_timeout(2, 0);
    server_.set_payload_max_length(64u * 1024 * 1024);
    // Only an empty 404 is filled in, so unregistered paths get a JSON envelope, while handlers
    // that set their own 404 body keep it.
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404 && res.body.empty())
            res.set_content(ojson{{"code", 404}, {"msg", "接口不存在"}, {"data", nullptr}}.dump(), "application/json");
    });
    // An exception escaping a handler becomes a 500 envelope carrying what(); non-standard
    // exceptions keep the generic message.
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(ojson{{"code", 500}, {"msg", what}, {"data", nullptr}}.dump(), "application/json");
    });
    register_user_routes();
    register_content_routes();
    register_account_routes();
    register_setting_routes();
    register_record_routes();
    register_stream_routes();
    register_standin_routes();
}

// The header must equal the token byte for byte, with no scheme prefix; a missing header is
// refused without any comparison.
bool Daemon::authorised(const httplib::Request& req) const {
    if (!req.has_header("Authorization")) return false;
    return same_secret(req.get_header_value("Authorization"), config_.token);
}

void Daemon::reply(httplib::Response& res, int status, const ojson& envelope) {
    res.status = status;
    res.set_content(envelope.dump(), "application/json; charset=utf-8");
}

// Returns true when the full time passed and false when stop() cut it short; after stop it returns
// false at once.
bool Daemon::sleep_unless_stopped(std::chrono::milliseconds ms) {
    std::unique_lock lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, ms, [this] { return stopping_.load(); });
}

namespace {

ojson scripted_envelope(const Override& o) {
    // Codes 200 and 0 count as success for the default msg. Code 403 with no msg gives "scripted
    // failure", no code gives 200 and "success", and missing data becomes null.
    const bool failure = o.code && *o.code != 200 && *o.code != 0;
    return ojson{{"code", o.code.value_or(200)},
                 {"msg", o.msg.value_or(failure ? "scripted failure" : "success")},
                 {"data", o.data.value_or(ojson())}};
}

void cut_off(httplib::Response& res, const std::string& content_type) {
    // Headers promise more than is ever sent; the provider's refusal closes the connection.
    static const std::string partial = R"({"code":200,"msg":"succ)";
    // The declared length is the partial body plus 64 bytes, so the client always receives a short
    // body.
    res.set_content_provider(partial.size() + 64, content_type,
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(partial.data(), partial.size());
                                 return false;
                             });
}

}  // namespace

bool Daemon::apply_override(const Override& o, httplib::Response& res) {
    // State lines and the fatal line are written before any waiting, so they appear even when the
    // request is held.
    for (const auto& l : o.state_lines) out_.line(l);
    if (o.fatal) out_.line(ojson{{"code", -1}, {"msg", *o.fatal}}.dump());
    if (o.delay_ms > 0) sleep_unless_stopped(std::chrono::milliseconds(o.delay_ms));
    if (o.hold) {
        // hold_ms 0 waits for a year, which in practice means until stop(), and then answers 503.
        // A positive hold_ms waits and then goes on to the other fields.
        sleep_unless_stopped(o.hold_ms > 0 ? std::chrono::milliseconds(o.hold_ms) : std::chrono::hours(24 * 365));
        if (o.hold_ms == 0) {
            reply(res, 503, ojson{{"code", 503}, {"msg", "stopping"}, {"data", nullptr}});
            return true;
        }
    }
    if (o.close) {
        cut_off(res, o.content_type);
        return true;
    }
    // A body takes precedence over code, msg and data, and its status defaults to 200.
    if (o.body) {
        res.status = o.status.value_or(200);
        res.set_content(*o.body, o.content_type);
        return true;
    }
    if (o.code || o.msg || o.data) {
        reply(res, o.status.value_or(200), scripted_envelope(o));
        return true;
    }
    // Only side effects were applied: the real handler runs, and add still uses any scripted
    // status for its reply.
    return false;
}

void Daemon::add(const std::string& method, const std::string& pattern, Handler h) {
    auto wrapped = [this, h, method](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) {
            reply(res, 401, ojson{{"code", 401}, {"msg", "认证失败"}, {"data", nullptr}});
            return;
        }
        // Overrides are looked up only for requests that passed the token check.
        auto o = script_.match(method, req.path);
        if (o && apply_override(*o, res)) return;
        ojson envelope;
        try {
            // The handler's return value becomes data. A Refusal keeps its own code and msg, and
            // any other exception becomes code 400. The HTTP status is 200 unless the script set
            // one.
            envelope = ojson{{"code", 200}, {"msg", "success"}, {"data", h(req)}};
        } catch (const Refusal& r) {
            envelope = ojson{{"code", r.code}, {"msg", r.msg}, {"data", nullptr}};
        } catch (const std::exception& e) {
            envelope = ojson{{"code", 400}, {"msg", std::string("请求参数错误: ") + e.what()}, {"data", nullptr}};
        }
        reply(res, o && o->status ? *o->status : 200, envelope);
    };
    // Any method other than GET, POST or DELETE is registered as PUT.
    if (method == "GET") server_.Get(pattern, wrapped);
    else if (method == "POST") server_.Post(pattern, wrapped);
    else if (method == "DELETE") server_.Delete(pattern, wrapped);
    else server_.Put(pattern, wrapped);
}

void Daemon::add_stream(const std::string& method, const std::string& pattern, StreamHandler h) {
    auto wrapped = [this, h, method](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req)) {
            reply(res, 401, ojson{{"code", 401}, {"msg", "认证失败"}, {"data", nullptr}});
            return;
        }
        auto o = script_.match(method, req.path);
        if (o) {
            for (const auto& l : o->state_lines) out_.line(l);
            if (o->fatal) out_.line(ojson{{"code", -1}, {"msg", *o->fatal}}.dump());
            if (o->delay_ms > 0) sleep_unless_stopped(std::chrono::milliseconds(o->delay_ms));
            // Any status outside 200..299 refuses the stream, for example 401 or 503.
            const bool refused = o->status && (*o->status < 200 || *o->status > 299);
            if (o->body) {
                res.status = o->status.value_or(200);
                res.set_content(*o->body, o->content_type);
                return;
            }
            // A refusal without a code takes its status as the code, so status 503 gives code 503
            // with "scripted failure". A msg with no status gives code 500 under HTTP 200.
            if (refused || o->code || o->msg) {
                Override env = *o;
                if (!env.code) env.code = o->status.value_or(500);
                reply(res, o->status.value_or(200), scripted_envelope(env));
                return;
            }
            // close without events becomes an empty event list that ends with close, so the stream
            // breaks off without sending any event.
            if (o->close && !o->events) {
                o->events.emplace();
                o->end = "close";
            }
        }
        try {
            // The override, with any adjustment above, is passed on so the stream handler can
            // script events, the end and heartbeats.
            h(req, res, o ? &*o : nullptr);
        } catch (const Refusal& r) {
            // A Refusal code outside 400..599 is sent as HTTP 400 and keeps its own code in the
            // envelope; for example, code 300 goes out under status 400.
            reply(res, r.code >= 400 && r.code < 600 ? r.code : 400,
                  ojson{{"code", r.code}, {"msg", r.msg}, {"data", nullptr}});
        } catch (const std::exception& e) {
            reply(res, 400, ojson{{"code", 400}, {"msg", std::string("请求参数错误: ") + e.what()}, {"data", nullptr}});
        }
    };
    // Streams are registered only as GET or POST; any other method becomes POST.
    if (method == "GET") server_.Get(pattern, wrapped);
    else server_.Post(pattern, wrapped);
}

int Daemon::serve(int wanted_port) {
    // If a fixed port is taken, a code -1 line is printed and serve returns 1; a wanted port of 0
    // or less means any free port.
    if (wanted_port > 0) {
        if (!server_.bind_to_port("127.0.0.1", wanted_port)) {
            out_.line(ojson{{"code", -1}, {"msg", "端口 " + std::to_string(wanted_port) + " 已被占用"}}.dump());
            return 1;
        }
        port_ = wanted_port;
    } else {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            out_.line(ojson{{"code", -1}, {"msg", "无法监听本地端口"}}.dump());
            return 1;
        }
    }

    // Start lines are written after binding, so ${port} and the port field hold the real port.
    StartScript start = script_.start();
    if (start.delay_ms > 0) sleep_unless_stopped(std::chrono::milliseconds(start.delay_ms));
    auto expand = [&](std::string line) {
        auto swap = [&](const std::string& key, const std::string& value) {
            // The search resumes after the inserted value, so a value that contains the key is not
            // expanded again.
            for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size()))
                line.replace(at, key.size(), value);
        };
        swap("${auth}", config_.token);
        swap("${port}", std::to_string(port_));
        swap("${version}", config_.version);
        return line;
    };
    if (start.lines) {
        for (const auto& l : *start.lines) out_.line(expand(l));
    } else {
        // By default the first line holds login from the stored session plus the auth, port,
        // chrome, edge and version fields; merge then sets keys, or deletes those whose value is
        // null.
        const bool logged_in = store_.read([](const ojson& d) { return d["session"].value("logged_in", false); });
        ojson first{{"login", logged_in},
                    {"auth", config_.token},
                    {"port", port_},
                    {"chrome", config_.chrome},
                    {"edge", config_.edge},
                    {"version", config_.version}};
        for (const auto& [k, v] : start.merge.items()) {
            if (v.is_null()) first.erase(k);
            else first[k] = v;
        }
        out_.line(first.dump());
    }
    for (const auto& l : start.after) out_.line(expand(l));

    // If stop() came during the start delay, serve returns without listening.
    if (stopping_) return 0;
    server_.listen_after_bind();
    return 0;
}

void Daemon::stop() {
    {
        std::lock_guard lock(stop_mutex_);
        // stopping_ is set under stop_mutex_ so a waiter cannot miss it between checking the
        // predicate and going to sleep.
        stopping_ = true;
    }
    stop_cv_.notify_all();
    hub_.close();
    server_.stop();
}

}  // namespace qv::standin
