// Platform accounts, OAuth sign-in of accounts, platforms and account categories.
#include "daemon.hpp"

#include <random>
#include <set>

namespace qv::standin {

namespace {

// Collects the integer ids under key. A missing key, a non-array value or any non-integer element
// refuses with 400 and names the key. An empty array passes as an empty vector, and duplicates are
// kept in their order.
std::vector<std::int64_t> id_list(const ojson& body, const char* key) {
    std::vector<std::int64_t> out;
    if (!body.contains(key) || !body[key].is_array()) throw Refusal{400, std::string("缺少参数: ") + key};
    for (const auto& v : body[key]) {
        if (!v.is_number_integer()) throw Refusal{400, std::string("参数无效: ") + key};
        out.push_back(v.get<std::int64_t>());
    }
    return out;
}

// Finds the account with id aid in d["accounts"] and returns a reference into that list, or
// refuses with 404. The reference is only good until the accounts list is changed.
ojson& account_or_refuse(ojson& d, std::int64_t aid) {
    ojson* a = find_by_id(d["accounts"], aid);
    if (!a) throw Refusal{404, "账号不存在"};
    return *a;
}

// A seed given as a non-negative integer or as digit text; anything else is no seed.
ojson seed_of(const ojson& flags) {
    // Flags that are not an object, or that have no "fingerprint" key, give no seed.
    if (!flags.is_object() || !flags.contains("fingerprint")) return nullptr;
    const ojson& f = flags["fingerprint"];
    // Only non-negative JSON integers are unsigned, so a negative number falls through and gives
    // no seed.
    if (f.is_number_unsigned()) return f;
    if (f.is_string() && !f.get<std::string>().empty() &&
        f.get<std::string>().find_first_not_of("0123456789") == std::string::npos) {
        // Digit text too long for 64 bits, such as twenty nines, makes stoull throw out_of_range,
        // which is caught here, so it gives no seed.
        try {
            return std::stoull(f.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

// Counts UTF-8 code points, not bytes, by skipping continuation bytes (10xxxxxx). For example "分类"
// is six bytes but counts as 2, so the 64 limit applies to characters. An empty name is refused
// first.
void validate_category_name(const std::string& name) {
    if (name.empty()) throw Refusal{400, "分类名称不能为空"};
    std::size_t chars = 0;
    for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
    if (chars > 64) throw Refusal{400, "分类名称不能超过 64 个字符"};
}

// A new account as a finished platform sign-in leaves it.
ojson signed_in_account(std::int64_t id, std::int64_t platform_id, const std::string& name, const std::string& plat_type,
                        const std::string& manager_addr, const std::string& at) {
    // The host comes from the platform type, so "x" gives "x.example". The creation, update and
    // login times share the one timestamp at. Fingerprint, flags and proxy start null, and the
    // account starts in no category.
    return ojson{{"id", id},
                 {"created_at", at},
                 {"updated_at", at},
                 {"name", name},
                 {"avatar", ""},
                 {"login", true},
                 {"host", plat_type + ".example"},
                 {"manager_addr", manager_addr},
                 {"login_time", at},
                 {"platform_id", platform_id},
                 {"sort", 0},
                 {"fingerprint", nullptr},
                 {"flags", nullptr},
                 {"proxy_id", nullptr},
                 {"category_ids", ojson::array()},
                 {"remark", ""}};
}

}  // namespace

// Returns a copy of the category with account_count added. The count is the number of matching ids
// across every account's category_ids, so an id listed twice in one account counts twice. Each
// call scans all accounts.
ojson Daemon::view_category(const ojson& doc, const ojson& c) const {
    std::int64_t count = 0;
    for (const auto& a : doc["accounts"])
        for (const auto& id : a.value("category_ids", ojson::array()))
            if (id == c["id"]) ++count;
    ojson out = c;
    out["account_count"] = count;
    return out;
}

// Builds the client form of an account by copying every field except category_ids. It adds the
// platform object when platform_id resolves, and otherwise leaves out the "platform" key.
// category_ids are expanded to full category views, and ids with no matching category are dropped.
ojson Daemon::view_account(const ojson& doc, const ojson& a) const {
    ojson out = ojson::object();
    for (const auto& [k, v] : a.items())
        if (k != "category_ids") out[k] = v;
    if (const ojson* p = find_by_id(doc["platforms"], a.value("platform_id", std::int64_t{0}))) out["platform"] = *p;
    ojson cats = ojson::array();
    for (const auto& id : a.value("category_ids", ojson::array()))
        if (const ojson* c = find_by_id(doc["categories"], id.get<std::int64_t>())) cats.push_back(view_category(doc, *c));
    out["categories"] = cats;
    return out;
}

// Every handler refuses bad input by throwing Refusal. Reads go through store_.read and changes
// through store_.write, so each lookup and edit happens inside one store callback.
void Daemon::register_account_routes() {
    add("GET", "/account/list", [this](const httplib::Request&) {
        return store_.read([this](const ojson& d) {
            ojson list = ojson::array();
            for (const auto& a : d["accounts"]) list.push_back(view_account(d, a));
            return list;
        });
    });
    // The body is parsed and the pause is taken before the store is entered, so the store is not
    // held while waiting. The platform's existence is only checked after the pause.
    add("POST", R"(/account/login/(\d+))", [this](const httplib::Request& req) {
        const auto platform_id = path_id(req);
        ojson body = parse_request_body(req);
        // The real daemon answers once the user has finished in the browser; a short pause stands in.
        sleep_unless_stopped(std::chrono::milliseconds(script_.number("login_ms", 300)));
        store_.write([&](ojson& d) {
            const ojson* p = find_by_id(d["platforms"], platform_id);
            if (!p) throw Refusal{404, "平台不存在"};
            const std::string at = now_text();
            // An integer aid signs an existing account in again. Any other aid, such as a string,
            // is ignored, and a new account is created instead.
            if (body.contains("aid") && body["aid"].is_number_integer()) {
                ojson& a = account_or_refuse(d, body["aid"].get<std::int64_t>());
                a["login"] = true;
                a["login_time"] = at;
                a["updated_at"] = at;
                return;
            }
            // A new account is named from the platform name and its id, so platform "X" with id 7
            // gives "X账号7".
            const std::int64_t id = Store::next_id(d, "accounts");
            const std::string type = (*p)["plat_type"].get<std::string>();
            d["accounts"].push_back(signed_in_account(id, platform_id, (*p)["name"].get<std::string>() + "账号" + std::to_string(id),
                                                      type, "https://" + type + ".example/manage", at));
        });
        return ojson();
    });
    add("POST", "/account/openManager", [this](const httplib::Request& req) {
        // The account ids come from the repeated "aid" request parameter. The handler only checks
        // that each one exists and changes nothing.
        auto count = req.get_param_value_count("aid");
        if (count == 0) throw Refusal{400, "未选择账号"};
        store_.read([&](const ojson& d) {
            for (std::size_t i = 0; i < count; ++i)
                if (!find_by_id(d["accounts"], std::stoll(req.get_param_value("aid", i)))) throw Refusal{404, "账号不存在"};
            return 0;
        });
        return ojson();
    });
    add("DELETE", R"(/account/delete/(\d+))", [this](const httplib::Request& req) {
        const auto aid = path_id(req);
        store_.write([&](ojson& d) {
            // The existence check gives the 404. remove_if then drops every entry with that id.
            // Category membership lives on the account, so nothing else needs updating.
            account_or_refuse(d, aid);
            auto& list = d["accounts"];
            list.erase(std::remove_if(list.begin(), list.end(), [&](const ojson& a) { return a["id"] == aid; }), list.end());
        });
        return ojson();
    });
    add("POST", R"(/account/setFingerprint/(\d+))", [this](const httplib::Request& req) {
        const auto aid = path_id(req);
        ojson body = parse_request_body(req);
        ojson flags = body.contains("flags") ? body["flags"] : ojson();
        store_.write([&](ojson& d) {
            ojson& a = account_or_refuse(d, aid);
            // A missing, null or empty-object flags value clears both fields. Otherwise the flags
            // are stored and the fingerprint comes from seed_of. For example, {"fingerprint":"42"}
            // stores 42, and {"fingerprint":"abc"} stores null.
            const bool clear = flags.is_null() || (flags.is_object() && flags.empty());
            a["flags"] = clear ? ojson() : flags;
            a["fingerprint"] = clear ? ojson() : seed_of(flags);
            a["updated_at"] = now_text();
        });
        return ojson();
    });
    add("POST", R"(/account/setRemark/(\d+))", [this](const httplib::Request& req) {
        const auto aid = path_id(req);
        std::string remark = parse_request_body(req).at("remark").get<std::string>();
        // Unlike setFingerprint, this does not touch updated_at.
        store_.write([&](ojson& d) { account_or_refuse(d, aid)["remark"] = remark; });
        return ojson();
    });
    add("POST", R"(/account/setSort/(\d+))", [this](const httplib::Request& req) {
        const auto aid = path_id(req);
        std::int64_t sort = parse_request_body(req).at("sort").get<std::int64_t>();
        // Negative sort values are refused. Zero, the value a new account starts with, is allowed.
        if (sort < 0) throw Refusal{400, "排序值无效"};
        store_.write([&](ojson& d) { account_or_refuse(d, aid)["sort"] = sort; });
        return ojson();
    });
    add("POST", "/account/bind/proxy", [this](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        const auto aid = body.at("account_id").get<std::int64_t>();
        const auto pid = body.at("proxy_id").get<std::int64_t>();
        // The account is checked before the proxy, so when both are missing the reply is "账号不存在".
        store_.write([&](ojson& d) {
            ojson& a = account_or_refuse(d, aid);
            if (!find_by_id(d["proxies"], pid)) throw Refusal{404, "代理不存在"};
            a["proxy_id"] = pid;
        });
        return ojson();
    });
    add("POST", R"(/account/unbind/proxy/(\d+))", [this](const httplib::Request& req) {
        const auto aid = path_id(req);
        // No check is made that a proxy was bound, so repeated calls all succeed.
        store_.write([&](ojson& d) { account_or_refuse(d, aid)["proxy_id"] = nullptr; });
        return ojson();
    });

    // Makes a handler for one platform type. Each call replaces the single pending sign-in, so
    // only the latest one is tracked. It also clears any earlier error and sets the ready time to
    // now plus oauth_ms (default 2000). The state is two random_device draws joined as decimal
    // text. A proxy is kept only when it is a string.
    auto auth_url = [this](const std::string& plat_type, const std::string& prefix) {
        return [this, plat_type, prefix](const httplib::Request& req) {
            ojson body = parse_request_body(req);
            std::random_device rd;
            std::string state = std::to_string(rd()) + std::to_string(rd());
            std::lock_guard lock(oauth_mutex_);
            oauth_ = OAuthPending{plat_type,
                                  std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(script_.number("oauth_ms", 2000)),
                                  body.contains("proxy") && body["proxy"].is_string() ? body["proxy"].get<std::string>() : ""};
            oauth_error_.clear();
            return ojson(prefix + "?client_id=quorvane-standin&response_type=code&state=" + state);
        };
    };
    add("POST", "/x/authUrl", auth_url("x", "https://api.x.com/oauth2/authorize"));
    add("POST", "/youtube/authUrl", auth_url("youtube", "https://accounts.google.example/o/oauth2/auth"));
    // The client polls this route. Before the ready time it reports authing. After that, the first
    // poll consumes the pending sign-in and adds an account. Later polls with nothing pending
    // return authing false with the last error, which stays until the next authUrl call. The store
    // write runs while oauth_mutex_ is held.
    add("GET", "/oauth/authRes", [this](const httplib::Request&) {
        std::lock_guard lock(oauth_mutex_);
        if (oauth_ && std::chrono::steady_clock::now() < oauth_->ready)
            return ojson{{"authing", true}, {"error", ""}};
        if (oauth_) {
            const std::string type = oauth_->plat_type;
            oauth_.reset();
            store_.write([&](ojson& d) {
                std::int64_t platform_id = 0;
                std::string name = type;
                // There is no break, so when several platforms share the type, the last one in the
                // list is used.
                for (const auto& p : d["platforms"])
                    if (p["plat_type"] == type) {
                        platform_id = p["id"].get<std::int64_t>();
                        name = p["name"].get<std::string>();
                    }
                // If no platform has this type, the error is recorded and no account is added.
                if (platform_id == 0) {
                    oauth_error_ = "平台不存在";
                    return;
                }
                const std::string at = now_text();
                const std::int64_t id = Store::next_id(d, "accounts");
                d["accounts"].push_back(
                    signed_in_account(id, platform_id, name + "授权账号" + std::to_string(id), type, "", at));
            });
        }
        return ojson{{"authing", false}, {"error", oauth_error_}};
    });

    add("GET", "/platform/list", [this](const httplib::Request&) {
        return store_.read([](const ojson& d) { return d["platforms"]; });
    });

    add("GET", "/category/list", [this](const httplib::Request&) {
        return store_.read([this](const ojson& d) {
            ojson list = ojson::array();
            for (const auto& c : d["categories"]) list.push_back(view_category(d, c));
            return list;
        });
    });
    // An empty cid creates a category, and a set cid updates that one. The name is validated
    // before the store is entered. The duplicate test compares exact strings and, on update, skips
    // the category itself, so saving a category under its own name passes.
    auto save_category = [this](std::optional<std::int64_t> cid, const httplib::Request& req) {
        ojson body = parse_request_body(req);
        std::string name = body.at("name").get<std::string>();
        std::string description = body.contains("description") && body["description"].is_string()
                                      ? body["description"].get<std::string>()
                                      : "";
        validate_category_name(name);
        return store_.write([&](ojson& d) {
            for (const auto& c : d["categories"])
                if (c["name"] == name && (!cid || c["id"] != *cid)) throw Refusal{400, "分类名称已存在"};
            const std::string at = now_text();
            ojson* c = nullptr;
            if (cid) {
                c = find_by_id(d["categories"], *cid);
                if (!c) throw Refusal{404, "分类不存在"};
            } else {
                // Taking the address of back() is sound because nothing more is pushed before c is
                // used.
                d["categories"].push_back(ojson{{"id", Store::next_id(d, "categories")}, {"created_at", at}});
                c = &d["categories"].back();
            }
            (*c)["name"] = name;
            (*c)["description"] = description;
            (*c)["updated_at"] = at;
            return view_category(d, *c);
        });
    };
    add("POST", "/category/create", [save_category](const httplib::Request& req) { return save_category(std::nullopt, req); });
    add("POST", R"(/category/update/(\d+))",
        [save_category](const httplib::Request& req) { return save_category(path_id(req), req); });
    add("DELETE", R"(/category/delete/(\d+))", [this](const httplib::Request& req) {
        const auto cid = path_id(req);
        store_.write([&](ojson& d) {
            if (!find_by_id(d["categories"], cid)) throw Refusal{404, "分类不存在"};
            auto& list = d["categories"];
            list.erase(std::remove_if(list.begin(), list.end(), [&](const ojson& c) { return c["id"] == cid; }), list.end());
            // The deleted id is also removed from every account, so views and counts never list
            // it.
            for (auto& a : d["accounts"]) {
                auto& ids = a["category_ids"];
                ids.erase(std::remove(ids.begin(), ids.end(), ojson(cid)), ids.end());
            }
        });
        return ojson();
    });
    add("POST", R"(/category/setForAccount/(\d+))", [this](const httplib::Request& req) {
        const auto aid = path_id(req);
        auto cids = id_list(parse_request_body(req), "cids");
        // Replaces the account's whole category list. Every cid must exist, otherwise the 404 is
        // thrown before the assignment, leaving the list unchanged. Repeats keep their first
        // place, so [3,1,3] becomes [3,1], and an empty list clears all categories.
        store_.write([&](ojson& d) {
            ojson& a = account_or_refuse(d, aid);
            ojson ids = ojson::array();
            std::set<std::int64_t> seen;
            for (auto cid : cids) {
                if (!find_by_id(d["categories"], cid)) throw Refusal{404, "分类不存在"};
                if (seen.insert(cid).second) ids.push_back(cid);
            }
            a["category_ids"] = ids;
        });
        return ojson();
    });
    add("POST", R"(/category/addAccounts/(\d+))", [this](const httplib::Request& req) {
        const auto cid = path_id(req);
        auto aids = id_list(parse_request_body(req), "aids");
        return store_.write([&](ojson& d) {
            if (!find_by_id(d["categories"], cid)) throw Refusal{404, "分类不存在"};
            // All accounts are checked before any is changed, so one missing id refuses the whole
            // request with nothing added.
            for (auto aid : aids) account_or_refuse(d, aid);
            std::int64_t added = 0, skipped = 0;
            // A repeated aid counts as skipped the second time. For example, aids [5,5,6] where 6
            // already has the category give total 3, added 1 and skipped 2.
            for (auto aid : aids) {
                auto& ids = account_or_refuse(d, aid)["category_ids"];
                if (std::find(ids.begin(), ids.end(), ojson(cid)) != ids.end()) {
                    ++skipped;
                } else {
                    ids.push_back(cid);
                    ++added;
                }
            }
            return ojson{{"total", aids.size()}, {"added", added}, {"skipped", skipped}};
        });
    });
    // The category is only checked for existence. The listed accounts themselves are then removed
    // from the accounts list, not just from this category.
    add("POST", R"(/category/deleteAccounts/(\d+))", [this](const httplib::Request& req) {
        const auto cid = path_id(req);
        auto aids = id_list(parse_request_body(req), "aids");
        return store_.write([&](ojson& d) {
            if (!find_by_id(d["categories"], cid)) throw Refusal{404, "分类不存在"};
            std::int64_t deleted = 0;
            auto& list = d["accounts"];
            for (auto aid : aids) {
                auto before = list.size();
                list.erase(std::remove_if(list.begin(), list.end(), [&](const ojson& a) { return a["id"] == aid; }),
                           list.end());
                // Ids that are missing or repeated remove nothing. For example, aids [4,4,99] with
                // only 4 present give total 3 and deleted 1.
                deleted += static_cast<std::int64_t>(before - list.size());
            }
            return ojson{{"total", aids.size()}, {"deleted", deleted}};
        });
    });
}

}  // namespace qv::standin
