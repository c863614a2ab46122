#pragma once

#include "script.hpp"
#include "store.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::standin {

// One formatted event-stream block: "event: <name>\ndata: <line>\n...\n\n".
std::string sse_block(const std::string& event, const std::string& data);

// Fans events out to every open "/sse/listen" connection.
class EventHub {
public:
    struct Subscriber {
        std::deque<std::string> blocks;
    };
    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& s);
    void publish(const std::string& block);
    // Waits until a block is queued, the time is up or the hub is closed.
    std::optional<std::string> next(const std::shared_ptr<Subscriber>& s, std::chrono::milliseconds timeout);
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
    bool closed_ = false;
};

// Lines on standard output, one whole JSON object at a time.
class StateOut {
public:
    void line(const std::string& text);

private:
    std::mutex mutex_;
};

struct Config {
    std::filesystem::path home;
    std::optional<std::filesystem::path> script;
    std::string token;
    std::string chrome;
    std::string edge;
    std::string version;
};

class Daemon {
public:
    explicit Daemon(Config config);

    // Binds 127.0.0.1 (QUORVANE_STANDIN_PORT, else a free port), prints the first state line and
    // serves until stop() is called.
    int serve(int wanted_port);
    void stop();

    int port() const { return port_; }

private:
    using Handler = std::function<ojson(const httplib::Request&)>;
    using StreamHandler = std::function<void(const httplib::Request&, httplib::Response&, const Override*)>;

    void add(const std::string& method, const std::string& pattern, Handler h);
    void add_stream(const std::string& method, const std::string& pattern, StreamHandler h);
    bool authorised(const httplib::Request& req) const;
    // Applies a script override; true when the reply is fully decided by it.
    bool apply_override(const Override& o, httplib::Response& res);
    bool sleep_unless_stopped(std::chrono::milliseconds ms);
    void reply(httplib::Response& res, int status, const ojson& envelope);

    void register_user_routes();
    void register_content_routes();
    void register_account_routes();
    void register_setting_routes();
    void register_record_routes();
    void register_stream_routes();
    void register_standin_routes();

    ojson view_account(const ojson& doc, const ojson& a) const;
    ojson view_category(const ojson& doc, const ojson& c) const;
    ojson view_plat_set(const ojson& doc, const ojson& s) const;
    std::string file_url(const std::string& name) const;
    std::string save_upload(const httplib::MultipartFormData& file, const std::string& stem);

    void publish_stream(const httplib::Request& req, httplib::Response& res, const Override* o);
    void listen_stream(const httplib::Request& req, httplib::Response& res, const Override* o);
    void scripted_stream(httplib::Response& res, const Override& o, bool listen);

    Config config_;
    Store store_;
    Script script_;
    EventHub hub_;
    StateOut out_;
    httplib::Server server_;
    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    int port_ = 0;

    std::mutex oauth_mutex_;
    struct OAuthPending {
        std::string plat_type;
        std::chrono::steady_clock::time_point ready;
        std::string proxy;
    };
    std::optional<OAuthPending> oauth_;
    std::string oauth_error_;

    // Content of "/article/save" kept until the matching create or update.
    std::mutex pending_mutex_;
    std::map<std::int64_t, ojson> pending_saves_;
    std::int64_t next_temp_id_ = -1;
};

// The request's JSON object body ({} when empty); a Refusal for anything else.
ojson parse_request_body(const httplib::Request& req);
// The decimal id captured by the route pattern.
std::int64_t path_id(const httplib::Request& req, std::size_t index = 1);

// Equal length and bytes, in time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace qv::standin
