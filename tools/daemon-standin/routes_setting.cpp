// Publish-setting sets, the proxy pool and the webhook.
#include "daemon.hpp"

#include <fstream>
#include <sstream>

namespace qv::standin {

namespace {

// Serves routes for per-platform publish-setting sets, the proxy pool and the single webhook
// config, all through store_ read and write callbacks on the shared document. Sets and proxies
// each share one save helper between create and update. The helper validates the body before
// touching the store, then either changes an existing entry or appends a new one inside one write.
// A platform's first set becomes its default, and the default route then leaves exactly one
// default for that platform. Every proxy passes through proxy_fields, whether it comes from a
// request body, a JSON file or a text line. A proxy's delay encodes its health: positive is a
// latency, -1 is a failed check and 0 is unchecked.
ojson& set_or_refuse(ojson& d, std::int64_t id) {
    ojson* s = find_by_id(d["plat_sets"], id);
    if (!s) throw Refusal{404, "配置不存在"};
    return *s;
}

// Returns a reference to the stored proxy, or throws a 404 Refusal for an unknown id.
ojson& proxy_or_refuse(ojson& d, std::int64_t id) {
    ojson* p = find_by_id(d["proxies"], id);
    if (!p) throw Refusal{404, "代理不存在"};
    return *p;
}

// scheme falls back to http when it is absent, not a string or empty, and must be http, https or
// socks5. host must be non-empty and port must be in 1..65535. Non-string credentials become "".
// Only these five keys are returned, so any other body keys are dropped.
ojson proxy_fields(const ojson& body) {
    std::string scheme = body.contains("scheme") && body["scheme"].is_string() ? body["scheme"].get<std::string>() : "http";
    if (scheme.empty()) scheme = "http";
    if (scheme != "http" && scheme != "https" && scheme != "socks5") throw Refusal{400, "代理协议无效"};
    std::string host = body.at("host").get<std::string>();
    if (host.empty()) throw Refusal{400, "代理地址不能为空"};
    auto port = body.at("port").get<std::int64_t>();
    if (port < 1 || port > 65535) throw Refusal{400, "代理端口无效"};
    ojson out{{"scheme", scheme}, {"host", host}, {"port", port}};
    out["username"] = body.contains("username") && body["username"].is_string() ? body["username"] : ojson("");
    out["password"] = body.contains("password") && body["password"].is_string() ? body["password"] : ojson("");
    return out;
}

// A simulated check: hosts named for failure fail, the rest get a latency derived from the address.
std::int64_t simulated_delay(const ojson& p) {
    const std::string host = p.value("host", "");
    // Any host containing "bad" or "fail", such as "fail.local", is reported as failed with -1.
    if (host.find("bad") != std::string::npos || host.find("fail") != std::string::npos) return -1;
    // The latency is 40 + hash%400, so it lies in 40..439 and repeats for the same host and port
    // within one run.
    std::size_t h = std::hash<std::string>{}(host + ":" + std::to_string(p.value("port", 0)));
    return 40 + static_cast<std::int64_t>(h % 400);
}

// One proxy from a line of text: scheme://[user[:pass]@]host:port, host:port[:user:pass] or CSV.
std::optional<ojson> parse_proxy_line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Trailing \r and spaces are stripped first. Blank lines and lines starting with '#' give
    // nothing.
    if (line.empty() || line[0] == '#') return std::nullopt;
    ojson body{{"scheme", "http"}};
    // The CSV form is used only when the line has no "://" and at least two commas, as in
    // "socks5,proxyhost,1080,user,pass".
    if (line.find("://") == std::string::npos && std::count(line.begin(), line.end(), ',') >= 2) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string cell; std::getline(s, cell, ',');) cells.push_back(cell);
        // A header row whose first cell is "scheme" is skipped.
        if (cells[0] == "scheme") return std::nullopt;
        body["scheme"] = cells[0];
        body["host"] = cells[1];
        // stoll throws on a non-numeric port; the import route turns that into a 400.
        body["port"] = std::stoll(cells[2]);
        if (cells.size() > 3) body["username"] = cells[3];
        if (cells.size() > 4) body["password"] = cells[4];
        return body;
    }
    // URL form: the scheme is the text before "://". Credentials run up to the last '@', and the
    // username and password are split at the first colon, so a password may itself contain ':'.
    if (auto sep = line.find("://"); sep != std::string::npos) {
        body["scheme"] = line.substr(0, sep);
        line = line.substr(sep + 3);
        if (auto at = line.rfind('@'); at != std::string::npos) {
            std::string cred = line.substr(0, at);
            line = line.substr(at + 1);
            auto colon = cred.find(':');
            body["username"] = cred.substr(0, colon);
            if (colon != std::string::npos) body["password"] = cred.substr(colon + 1);
        }
    }
    // What remains is split on ':' into host:port, optionally followed by user:pass. With exactly
    // three parts the third is ignored.
    std::vector<std::string> parts;
    std::stringstream s(line);
    for (std::string part; std::getline(s, part, ':');) parts.push_back(part);
    // A bare host with no port gives nothing rather than an error.
    if (parts.size() < 2) return std::nullopt;
    body["host"] = parts[0];
    body["port"] = std::stoll(parts[1]);
    if (parts.size() >= 4) {
        body["username"] = parts[2];
        body["password"] = parts[3];
    }
    return body;
}

}  // namespace

// Returns a copy of the set with the full platform object under "platform" when the platform is
// found.
ojson Daemon::view_plat_set(const ojson& doc, const ojson& s) const {
    ojson out = s;
    if (const ojson* p = find_by_id(doc["platforms"], s.value("platform_id", std::int64_t{0}))) out["platform"] = *p;
    return out;
}

void Daemon::register_setting_routes() {
    // Lists only the sets whose platform_id matches the path id.
    add("GET", R"(/platSet/list/(\d+))", [this](const httplib::Request& req) {
        const auto platform_id = path_id(req);
        return store_.read([&](const ojson& d) {
            ojson list = ojson::array();
            for (const auto& s : d["plat_sets"])
                if (s.value("platform_id", std::int64_t{0}) == platform_id) list.push_back(view_plat_set(d, s));
            return list;
        });
    });
    // An empty id means create. Body fields are read and checked before the store write begins.
    auto save_set = [this](std::optional<std::int64_t> id, const httplib::Request& req) {
        ojson body = parse_request_body(req);
        std::string name = body.at("name").get<std::string>();
        if (name.empty()) throw Refusal{400, "配置名称不能为空"};
        const auto platform_id = body.at("platform_id").get<std::int64_t>();
        store_.write([&](ojson& d) {
            // The platform check runs inside the same write that saves the set.
            if (!find_by_id(d["platforms"], platform_id)) throw Refusal{404, "平台不存在"};
            const std::string at = now_text();
            ojson* s = nullptr;
            if (id) {
                s = &set_or_refuse(d, *id);
            } else {
                bool first = true;
                // first stays true only when no existing set belongs to this platform, so that
                // platform's first set becomes its default.
                for (const auto& other : d["plat_sets"]) first = first && other["platform_id"] != platform_id;
                d["plat_sets"].push_back(ojson{{"id", Store::next_id(d, "plat_sets")},
                                               {"created_at", at},
                                               {"updated_at", at},
                                               {"default", first},
                                               {"enable", true},
                                               {"setting", nullptr}});
                // The pointer is taken after push_back, from back(), so it refers to the new
                // element.
                s = &d["plat_sets"].back();
            }
            (*s)["updated_at"] = at;
            // setting is replaced only when the body has it, so an update without it keeps the old
            // value; a new set starts with null.
            if (body.contains("setting")) (*s)["setting"] = body["setting"];
            (*s)["name"] = name;
            (*s)["description"] = body.contains("description") && body["description"].is_string() ? body["description"] : ojson("");
            (*s)["platform_id"] = platform_id;
        });
        return ojson();
    };
    // The create and update routes share save_set by copying the lambda, which holds this.
    add("POST", "/platSet/create", [save_set](const httplib::Request& req) { return save_set(std::nullopt, req); });
    add("POST", R"(/platSet/update/(\d+))", [save_set](const httplib::Request& req) { return save_set(path_id(req), req); });
    add("DELETE", R"(/platSet/delete/(\d+))", [this](const httplib::Request& req) {
        const auto id = path_id(req);
        store_.write([&](ojson& d) {
            // The default set cannot be deleted; another set must be made default first.
            if (set_or_refuse(d, id).value("default", false)) throw Refusal{400, "默认配置不能删除"};
            auto& list = d["plat_sets"];
            list.erase(std::remove_if(list.begin(), list.end(), [&](const ojson& s) { return s["id"] == id; }), list.end());
        });
        return ojson();
    });
    add("POST", R"(/platSet/enable/(\d+))", [this](const httplib::Request& req) {
        const auto id = path_id(req);
        store_.write([&](ojson& d) {
            ojson& s = set_or_refuse(d, id);
            // A missing enable counts as true, so the first toggle disables the set.
            s["enable"] = !s.value("enable", true);
            s["updated_at"] = now_text();
        });
        return ojson();
    });
    add("POST", R"(/platSet/default/(\d+))", [this](const httplib::Request& req) {
        const auto id = path_id(req);
        store_.write([&](ojson& d) {
            // Every set of the same platform gets default set to whether its id is the chosen one,
            // which leaves exactly one default.
            const ojson platform_id = set_or_refuse(d, id)["platform_id"];
            for (auto& s : d["plat_sets"])
                if (s["platform_id"] == platform_id) s["default"] = s["id"] == id;
        });
        return ojson();
    });

    // httplib returns "" for absent parameters, so a missing keyword or health means no filter.
    // keyword matches a substring of host or username. health "true" keeps delay>0, "false" keeps
    // delay<0, and unchecked proxies (0) appear only when health is unset.
    add("GET", "/proxy/list", [this](const httplib::Request& req) {
        const std::string keyword = req.get_param_value("keyword");
        const std::string health = req.get_param_value("health");
        return store_.read([&](const ojson& d) {
            ojson list = ojson::array();
            for (const auto& p : d["proxies"]) {
                if (!keyword.empty() && p.value("host", "").find(keyword) == std::string::npos &&
                    p.value("username", "").find(keyword) == std::string::npos)
                    continue;
                const auto delay = p.value("delay", std::int64_t{0});
                if (health == "true" && delay <= 0) continue;
                if (health == "false" && delay >= 0) continue;
                list.push_back(p);
            }
            return list;
        });
    });
    // Updates keep the existing delay and created_at; new proxies start with delay 0.
    auto save_proxy = [this](std::optional<std::int64_t> id, const httplib::Request& req) {
        ojson fields = proxy_fields(parse_request_body(req));
        store_.write([&](ojson& d) {
            const std::string at = now_text();
            ojson* p = nullptr;
            if (id) {
                p = &proxy_or_refuse(d, *id);
            } else {
                d["proxies"].push_back(ojson{{"id", Store::next_id(d, "proxies")}});
                p = &d["proxies"].back();
                (*p)["created_at"] = at;
                (*p)["delay"] = 0;
            }
            // proxy_fields always yields all five keys, so an update without credentials stores
            // empty ones.
            for (const auto& [k, v] : fields.items()) (*p)[k] = v;
            (*p)["updated_at"] = at;
        });
        return ojson();
    };
    add("POST", "/proxy/create", [save_proxy](const httplib::Request& req) { return save_proxy(std::nullopt, req); });
    add("POST", R"(/proxy/update/(\d+))", [save_proxy](const httplib::Request& req) { return save_proxy(path_id(req), req); });
    add("DELETE", R"(/proxy/delete/(\d+))", [this](const httplib::Request& req) {
        const auto id = path_id(req);
        store_.write([&](ojson& d) {
            proxy_or_refuse(d, id);
            auto& list = d["proxies"];
            list.erase(std::remove_if(list.begin(), list.end(), [&](const ojson& p) { return p["id"] == id; }), list.end());
            // Accounts that used the deleted proxy get a null proxy_id.
            for (auto& a : d["accounts"])
                if (a["proxy_id"] == id) a["proxy_id"] = nullptr;
        });
        return ojson();
    });
    add("POST", R"(/proxy/check/(\d+))", [this](const httplib::Request& req) {
        const auto id = path_id(req);
        store_.write([&](ojson& d) {
            ojson& p = proxy_or_refuse(d, id);
            p["delay"] = simulated_delay(p);
        });
        return ojson();
    });
    add("POST", "/proxy/batch/check", [this](const httplib::Request&) {
        return store_.write([](ojson& d) {
            std::int64_t health = 0, failed = 0;
            for (auto& p : d["proxies"]) {
                // A positive delay counts as healthy and anything else as failed; timeout is
                // always reported as 0.
                p["delay"] = simulated_delay(p);
                (p["delay"].get<std::int64_t>() > 0 ? health : failed) += 1;
            }
            return ojson{{"total", d["proxies"].size()}, {"health", health}, {"timeout", 0}, {"failed", failed}};
        });
    });
    // A .json file must hold an array of proxy objects; any other file is read line by line with
    // parse_proxy_line. The whole file is parsed before the store is touched, so one bad entry
    // stops the import with nothing stored.
    add("POST", "/proxy/import", [this](const httplib::Request& req) {
        std::filesystem::path path = parse_request_body(req).at("path").get<std::string>();
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Refusal{400, "文件不存在: " + path.string()};
        std::stringstream text;
        text << in.rdbuf();
        std::vector<ojson> found;
        try {
            if (path.extension() == ".json") {
                for (const auto& p : ojson::parse(text.str())) found.push_back(proxy_fields(p));
            } else {
                for (std::string line; std::getline(text, line);)
                    if (auto p = parse_proxy_line(line)) found.push_back(proxy_fields(*p));
            }
        } catch (const Refusal&) {
            // A Refusal from proxy_fields keeps its own message.
            throw;
        } catch (const std::exception&) {
            // Any other error, such as a JSON parse failure, a stoll failure or a missing key,
            // becomes a generic 400.
            throw Refusal{400, "代理文件格式错误"};
        }
        store_.write([&](ojson& d) {
            const std::string at = now_text();
            for (auto& p : found) {
                // Duplicates are matched on host, port and scheme against the stored list. That
                // list includes proxies added earlier in this import, so a line repeated in one
                // file is inserted once.
                bool exists = false;
                for (const auto& q : d["proxies"])
                    exists = exists || (q["host"] == p["host"] && q["port"] == p["port"] && q["scheme"] == p["scheme"]);
                if (exists) continue;
                ojson rec{{"id", Store::next_id(d, "proxies")}};
                for (const auto& [k, v] : p.items()) rec[k] = v;
                // Imported proxies start unchecked, whatever the file contained.
                rec["delay"] = 0;
                rec["created_at"] = at;
                rec["updated_at"] = at;
                d["proxies"].push_back(std::move(rec));
            }
        });
        return ojson();
    });
    add("GET", "/proxy/export", [this](const httplib::Request& req) {
        std::filesystem::path path = req.get_param_value("path");
        if (path.empty() || path.is_relative()) throw Refusal{400, "导出路径无效"};
        std::string out = store_.read([](const ojson& d) {
            std::string text;
            for (const auto& p : d["proxies"]) {
                text += p.value("scheme", "http") + "://";
                // Credentials are written only when the username is non-empty.
                if (!p.value("username", "").empty()) text += p.value("username", "") + ":" + p.value("password", "") + "@";
                text += p.value("host", "") + ":" + std::to_string(p.value("port", 0)) + "\n";
            }
            return text;
        });
        write_file_atomically(path, out, 0600);
        return ojson();
    });

    add("GET", "/webhook/config", [this](const httplib::Request&) {
        return store_.read([](const ojson& d) { return d["webhook"]; });
    });
    add("POST", "/webhook/config", [this](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        // Every field is required. The record always has id 1, and saving replaces the stored
        // config as a whole.
        ojson rec{{"id", 1},
                  {"enabled", body.at("enabled").get<bool>()},
                  {"provider", body.at("provider").get<std::string>()},
                  {"url", body.at("url").get<std::string>()},
                  {"secret", body.at("secret").get<std::string>()}};
        // url may be empty only when the webhook is disabled.
        if (rec["enabled"].get<bool>() && rec["url"].get<std::string>().empty()) throw Refusal{400, "Webhook 地址不能为空"};
        return store_.write([&](ojson& d) {
            d["webhook"] = rec;
            return rec;
        });
    });
    add("POST", "/webhook/test", [this](const httplib::Request&) {
        // Only checks that a url is configured; this code sends no request.
        store_.read([](const ojson& d) {
            if (d["webhook"].value("url", "").empty()) throw Refusal{400, "Webhook 地址未配置"};
            return 0;
        });
        return ojson();
    });
}

}  // namespace qv::standin
