// The notification stream, the per-task publish stream and the stand-in's own test routes.
#include "daemon.hpp"

#include <chrono>

namespace qv::standin {

namespace {

using std::chrono::milliseconds;

// Matching is exact and case-sensitive, e.g. "graphText" gives 2 but "GraphText" gives 0, and
// publish_stream turns 0 into a 400 refusal.
int publish_type_of(const std::string& content_type) {
    if (content_type == "article") return 1;
    if (content_type == "graphText") return 2;
    if (content_type == "video") return 3;
    return 0;
}

// A raw event is written exactly as given, with no SSE framing; otherwise event and data (empty
// when absent) go through sse_block.
std::string block_of(const ScriptEvent& e) {
    if (e.raw) return *e.raw;
    return sse_block(e.event, e.data.value_or(""));
}

}  // namespace

// Serves a scripted SSE response. It writes the override's events in order, each after its delay.
// It then ends by o.end: "close" drops the connection, "hold" keeps it open and silent until stop,
// and with listen set (and end not "eof") it relays hub blocks. Otherwise it finishes cleanly.
void Daemon::scripted_stream(httplib::Response& res, const Override& o, bool listen) {
    // The events, end and heartbeat are copied out because the provider lambda runs after this
    // handler has returned.
    auto events = o.events.value_or(std::vector<ScriptEvent>{});
    const std::string end = o.end;
    const bool heartbeat = o.heartbeat;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream", [this, events, end, heartbeat, listen](std::size_t, httplib::DataSink& sink) {
        // Subscribed before anything is written, so no event sent meanwhile is missed.
        struct Subscription {
            EventHub& hub;
            std::shared_ptr<EventHub::Subscriber> sub;
            // Unsubscribing in the destructor covers every return path, including a write that
            // fails halfway through the script.
            ~Subscription() {
                if (sub) hub.unsubscribe(sub);
            }
        } subscription{hub_, listen ? hub_.subscribe() : nullptr};
        for (const auto& e : events) {
            // A delay cut short by stopping ends the stream, and returning false closes the
            // connection.
            if (e.delay_ms > 0 && !sleep_unless_stopped(milliseconds(e.delay_ms))) return false;
            std::string b = block_of(e);
            if (!sink.write(b.data(), b.size())) return false;
        }
        if (end == "close") return false;
        if (end == "hold") {
            while (sleep_unless_stopped(milliseconds(200))) {
            }
            return false;
        }
        // With end "eof", a listening stream finishes after its script just as a non-listening one
        // does.
        if (listen && end != "eof") {
            const auto& sub = subscription.sub;
            // heartbeat_ms is read each time a stream reaches this point, defaulting to 1000.
            const auto beat = milliseconds(script_.number("heartbeat_ms", 1000));
            auto last = std::chrono::steady_clock::now();
            while (!stopping_) {
                // Waits up to one beat for a published block and yields nothing on timeout.
                auto block = hub_.next(sub, beat);
                std::string b;
                if (block) b = *block;
                else if (heartbeat && std::chrono::steady_clock::now() - last >= beat) b = sse_block("heartbeat", "ping");
                // A timeout with no heartbeat due loops back so stopping_ is checked again.
                if (b.empty()) continue;
                last = std::chrono::steady_clock::now();
                // A failed write means the client has gone; breaking lets the Subscription
                // destructor unsubscribe.
                if (!sink.write(b.data(), b.size())) break;
            }
            return false;
        }
        sink.done();
        return true;
    });
}

// Without an override, a default-constructed Override is used, so its default end and heartbeat
// settings decide how the stream ends.
void Daemon::listen_stream(const httplib::Request&, httplib::Response& res, const Override* o) {
    Override plain;
    scripted_stream(res, o ? *o : plain, true);
}

void Daemon::publish_stream(const httplib::Request& req, httplib::Response& res, const Override* o) {
    const std::string content_type = req.matches[1];
    const std::int64_t content_id = path_id(req, 2);
    const int publish_type = publish_type_of(content_type);
    if (publish_type == 0) throw Refusal{400, "不支持的内容类型: " + content_type};
    ojson body = parse_request_body(req);
    // All three flags must be present as booleans, although the simulation below never reads their
    // values.
    for (const char* key : {"headless", "syncDraft", "closeBrowser"})
        if (!body.contains(key) || !body[key].is_boolean()) throw Refusal{400, std::string("缺少参数: ") + key};
    if (!body.contains("postAccounts") || !body["postAccounts"].is_array() || body["postAccounts"].empty())
        throw Refusal{400, "未选择发布账号"};
    struct Target {
        std::int64_t id;
        std::string plat_name;
        ojson settings;
    };
    std::vector<Target> targets;
    for (const auto& a : body["postAccounts"])
        targets.push_back({a.at("id").get<std::int64_t>(), a.value("platName", ""), a.contains("settings") ? a["settings"] : ojson()});
    // The content is looked up among "articles" whatever the content type in the path.
    if (!store_.read([&](const ojson& d) { return find_by_id(d["articles"], content_id) != nullptr; }))
        throw Refusal{404, "内容不存在"};

    // An override with events replaces the whole simulation: nothing is recorded and the hub is
    // not subscribed.
    if (o && o->events) {
        scripted_stream(res, *o, false);
        return;
    }
    // With no override, end is empty, which takes the default path: a finish event, then a clean
    // end.
    const std::string end = o ? o->end : "";

    const auto started = std::chrono::steady_clock::now();
    // The record and its infos are created in one write before streaming starts; the record stays
    // at status 1 until the results are written back.
    const std::int64_t record_id = store_.write([&](ojson& d) {
        const std::string at = now_text();
        const std::int64_t prid = Store::next_id(d, "records");
        d["records"].push_back(ojson{{"id", prid},
                                     {"created_at", at},
                                     {"updated_at", at},
                                     {"content_id", content_id},
                                     {"publish_type", publish_type},
                                     {"status", 1},
                                     {"since", "0m0s"}});
        for (const auto& t : targets) {
            const ojson* a = find_by_id(d["accounts"], t.id);
            // An unknown account or platform leaves plat_feature as an empty string.
            const ojson* p = a ? find_by_id(d["platforms"], a->value("platform_id", std::int64_t{0})) : nullptr;
            d["record_infos"].push_back(ojson{{"id", Store::next_id(d, "record_infos")},
                                              {"created_at", at},
                                              {"updated_at", at},
                                              {"publish_record_id", prid},
                                              {"account_id", t.id},
                                              {"publish_type", publish_type},
                                              {"plat_feature", p ? (*p)["plat_type"] : ojson("")},
                                              {"publish_started_at", at},
                                              {"publish_attempt_id", "attempt-" + std::to_string(prid) + "-" + std::to_string(t.id)},
                                              {"scheduled_at", ""},
                                              {"version", 1},
                                              {"setting", t.settings}});
        }
        return prid;
    });

    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream", [this, targets, record_id, content_id, end, started](
                                                              std::size_t, httplib::DataSink& sink) {
        // step_ms (default 300) is the pause after each of the two progress messages per target.
        const auto step = milliseconds(script_.number("step_ms", 300));
        std::vector<bool> results;
        std::vector<std::string> reasons;
        bool connected = true;
        auto send = [&](const std::string& event, const ojson& data) {
            std::string b = sse_block(event, data.dump());
            // Once a write fails, connected stays false and every later send skips writing.
            connected = connected && sink.write(b.data(), b.size());
            return connected;
        };
        for (const auto& t : targets) {
            // After a disconnect, the remaining targets are recorded as failed without reading the
            // store or sleeping.
            if (!connected) {
                results.push_back(false);
                reasons.push_back("连接已断开");
                continue;
            }
            auto account = store_.read([&](const ojson& d) {
                const ojson* a = find_by_id(d["accounts"], t.id);
                return a ? *a : ojson();
            });
            // The platName from the request wins; otherwise the account's stored name is used.
            const std::string label = t.plat_name.empty() ? account.value("name", "账号") : t.plat_name;
            send("info", {{"msg", label + "：正在启动浏览器"}, {"id", t.id}});
            if (!sleep_unless_stopped(step)) connected = false;
            if (connected) send("info", {{"msg", label + "：正在填写内容"}, {"id", t.id}});
            if (connected && !sleep_unless_stopped(step)) connected = false;
            const std::string remark = account.is_object() ? account.value("remark", "") : "";
            std::string reason;
            // The outcome comes from the account remark. "logout" is checked first, so a remark
            // holding both words counts as a logout, and e.g. "fail-once" gives the platform
            // error.
            if (!account.is_object()) reason = "账号不存在";
            else if (remark.find("logout") != std::string::npos) reason = "账号登录已失效";
            else if (remark.find("fail") != std::string::npos) reason = "平台返回错误";
            // A logout also clears the account's login flag and broadcasts to every /sse/listen
            // subscriber, not only to this client.
            if (reason == "账号登录已失效") {
                store_.write([&](ojson& d) {
                    if (ojson* a = find_by_id(d["accounts"], t.id)) (*a)["login"] = false;
                });
                hub_.publish(sse_block("logout", ojson{{"name", account.value("name", "")}}.dump()));
                send("logout", {{"msg", account.value("name", "") + " 已登出"}});
            }
            // A lost connection overrides any other reason, including a successful outcome.
            if (!connected) reason = "连接已断开";
            if (reason.empty()) send("success", {{"msg", label + "：发布成功"}, {"id", t.id}});
            else if (connected) send("error", {{"msg", label + "：发布失败，" + reason}, {"id", t.id}});
            results.push_back(reason.empty());
            reasons.push_back(reason);
        }

        // E.g. 135 seconds gives "2m15s".
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        const std::string since = std::to_string(secs / 60) + "m" + std::to_string(secs % 60) + "s";
        const auto ok = static_cast<std::size_t>(std::count(results.begin(), results.end(), true));
        store_.write([&](ojson& d) {
            const std::string at = now_text();
            if (ojson* r = find_by_id(d["records"], record_id)) {
                (*r)["status"] = ok == results.size() ? 4 : ok == 0 ? 2 : 3;
                (*r)["since"] = since;
                (*r)["updated_at"] = at;
            }
            // Infos are paired with results by position: the i-th info of this record gets the
            // i-th result, which relies on the infos being appended in target order above.
            std::size_t i = 0;
            for (auto& info : d["record_infos"]) {
                if (info["publish_record_id"] != record_id || i >= results.size()) continue;
                const bool success = results[i];
                info["success"] = success;
                info["reason"] = reasons[i];
                info["since"] = since;
                info["publish_finished_at"] = at;
                info["updated_at"] = at;
                info["sync_managed"] = success;
                // Successful targets get a link built from plat_feature and the info's own id.
                info["link"] = success ? "https://" + info.value("plat_feature", std::string("platform")) + ".example/p/" +
                                             std::to_string(info["id"].get<std::int64_t>())
                                       : "";
                info["identity_status"] = success ? "PENDING" : "UNSUPPORTED";
                info["metrics_status"] = success ? "WAITING_ID" : "UNSUPPORTED";
                info["metrics_initialized"] = false;
                info["identity_attempts"] = 0;
                info["metrics_attempts"] = 0;
                ++i;
            }
            // A single success is enough to mark the article as published.
            if (ok > 0)
                if (ojson* a = find_by_id(d["articles"], content_id)) {
                    (*a)["status"] = 2;
                    (*a)["publish_status"] = 1;
                }
        });
        // The sync notice is broadcast after the store update, even when this client has
        // disconnected.
        hub_.publish(sse_block("sync", "发布记录已同步"));

        if (!connected) return false;
        if (end == "close") return false;
        // With end "eof" the finish event is skipped and the stream ends cleanly.
        if (end != "eof") {
            ojson res = ojson::array();
            for (bool r : results) res.push_back(r);
            // res holds one boolean per target, in request order.
            if (!send("finish", {{"msg", "发布完成：成功 " + std::to_string(ok) + " 个，共 " + std::to_string(results.size()) + " 个"}, {"res", res}}))
                return false;
        }
        // "hold" sends finish, then keeps the connection open until stop.
        if (end == "hold") {
            while (sleep_unless_stopped(milliseconds(200))) {
            }
            return false;
        }
        sink.done();
        return true;
    });
}

void Daemon::register_stream_routes() {
    add_stream("GET", "/sse/listen", [this](const httplib::Request& req, httplib::Response& res, const Override* o) {
        listen_stream(req, res, o);
    });
    // The first capture (letters) is the content type and the second (digits) is the content id
    // read by path_id.
    add_stream("POST", R"(/sse/([A-Za-z]+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res, const Override* o) {
        publish_stream(req, res, o);
    });
}

// Routes the application never calls: tests use them to make the stand-in act on its own.
void Daemon::register_standin_routes() {
    // Test-only broadcast: string data is sent as is and other JSON is dumped; a body without
    // "event" makes at() throw.
    add("POST", "/standin/emit", [this](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        const std::string event = body.at("event").get<std::string>();
        const ojson& data = body.contains("data") ? body["data"] : ojson("");
        hub_.publish(sse_block(event, data.is_string() ? data.get<std::string>() : data.dump()));
        return ojson();
    });
    add("POST", "/standin/state", [this](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        const ojson& line = body.at("line");
        // A string line is passed as is and any other JSON value is dumped to text first.
        out_.line(line.is_string() ? line.get<std::string>() : line.dump());
        return ojson();
    });
}

}  // namespace qv::standin
