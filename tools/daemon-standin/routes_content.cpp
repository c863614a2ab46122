// The content library, editor uploads, document conversion, editor style and image hosting.
#include "daemon.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qv::standin {

namespace {

// Keeps only the string elements, so ["a",1,"b"] gives ["a","b"]. A missing key or a non-array
// value gives an empty array.
ojson string_list(const ojson& body, const char* key) {
    ojson out = ojson::array();
    if (body.contains(key) && body[key].is_array())
        for (const auto& v : body[key])
            if (v.is_string()) out.push_back(v);
    return out;
}

// Gives the string under key, or an empty string for a missing or non-string value.
std::string text(const ojson& body, const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

// An absent parameter gives the fallback. Text that stoll cannot parse or that overflows refuses
// with 400. stoll reads leading digits, so "12abc" gives 12.
std::int64_t query_int(const httplib::Request& req, const char* key, std::int64_t fallback) {
    if (!req.has_param(key)) return fallback;
    try {
        return std::stoll(req.get_param_value(key));
    } catch (const std::exception&) {
        throw Refusal{400, std::string("参数无效: ") + key};
    }
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The order matters. Script and style blocks go first along with their content, then h1 and h2
// openings become Markdown heading marks, and closing block tags become blank lines. Only after
// that are all remaining tags dropped. For example, "<h1>T</h1><p>x</p>" gives "\n# T\n\nx\n\n".
// Entities are left as they are.
std::string strip_tags(const std::string& html) {
    std::string out = std::regex_replace(html, std::regex("<(script|style)[^>]*>[\\s\\S]*?</\\1>"), "");
    out = std::regex_replace(out, std::regex("<h1[^>]*>"), "\n# ");
    out = std::regex_replace(out, std::regex("<h2[^>]*>"), "\n## ");
    out = std::regex_replace(out, std::regex("</(p|h1|h2|h3|div|li)>"), "\n\n");
    out = std::regex_replace(out, std::regex("<[^>]*>"), "");
    return out;
}

// These are the secret keys. The view reports only whether each is set, and a save keeps them
// unless a new value arrives or they are cleared.
const char* const kCredentials[] = {"token", "access_key_id", "secret_access_key", "session_token"};

// Builds the client form of the image-host settings with defaults: provider "github", branch
// "main" and the local PicGo address. A missing section reads as empty. Each secret is reduced to
// a *_configured flag, which is true only for a non-empty string.
ojson image_host_view(const ojson& stored) {
    auto sub = [&](const char* name) { return stored.contains(name) ? stored[name] : ojson::object(); };
    auto str = [](const ojson& o, const char* k, const char* def) {
        return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string(def);
    };
    auto flag = [](const ojson& o, const char* k) { return o.contains(k) && o[k].is_boolean() && o[k].get<bool>(); };
    auto held = [](const ojson& o, const char* k) { return o.contains(k) && o[k].is_string() && !o[k].get<std::string>().empty(); };
    ojson gh = sub("github"), s3 = sub("s3"), smms = sub("smms"), picgo = sub("picgo");
    return ojson{{"enabled", flag(stored, "enabled")},
                 {"provider", str(stored, "provider", "github")},
                 {"github",
                  {{"owner", str(gh, "owner", "")},
                   {"repo", str(gh, "repo", "")},
                   {"branch", str(gh, "branch", "main")},
                   {"path_prefix", str(gh, "path_prefix", "")},
                   {"custom_domain", str(gh, "custom_domain", "")},
                   {"use_jsdelivr", flag(gh, "use_jsdelivr")},
                   {"token_configured", held(gh, "token")}}},
                 {"s3",
                  {{"endpoint", str(s3, "endpoint", "")},
                   {"region", str(s3, "region", "")},
                   {"bucket", str(s3, "bucket", "")},
                   {"path_prefix", str(s3, "path_prefix", "")},
                   {"custom_domain", str(s3, "custom_domain", "")},
                   {"force_path_style", flag(s3, "force_path_style")},
                   {"access_key_configured", held(s3, "access_key_id")},
                   {"secret_configured", held(s3, "secret_access_key")}}},
                 {"smms", {{"token_configured", held(smms, "token")}}},
                 {"picgo", {{"base_url", str(picgo, "base_url", "http://127.0.0.1:36677")}}}};
}

// The stored settings after a save: plain keys replaced, credentials kept unless a new one came.
ojson merge_image_host(const ojson& stored, const ojson& body) {
    // The provider defaults to "github". Any name outside these four is refused before anything is
    // merged.
    static const char* const providers[] = {"github", "s3", "smms", "picgo"};
    std::string provider = body.value("provider", "github");
    if (std::find_if(std::begin(providers), std::end(providers), [&](const char* p) { return provider == p; }) ==
        std::end(providers))
        throw Refusal{400, "图床类型无效"};
    // Starting from the stored object keeps every key that the body does not mention.
    ojson out = stored.is_object() ? stored : ojson::object();
    out["enabled"] = body.value("enabled", false);
    out["provider"] = provider;
    // Clearing runs on every provider before the body values are applied, so a credential sent in
    // the same request is still stored.
    const bool clear = body.contains("clear_credentials") && body["clear_credentials"].is_boolean() &&
                       body["clear_credentials"].get<bool>();
    for (const char* p : providers) {
        ojson& sub = out[p];
        if (!sub.is_object()) sub = ojson::object();
        if (clear)
            for (const char* c : kCredentials) sub.erase(c);
        if (!body.contains(p) || !body[p].is_object()) continue;
        for (const auto& [k, v] : body[p].items()) {
            // The *_configured flags come from the view and may be sent back, so they are never
            // stored.
            if (k.ends_with("_configured")) continue;
            const bool credential = std::find_if(std::begin(kCredentials), std::end(kCredentials),
                                                 [&](const char* c) { return k == c; }) != std::end(kCredentials);
            // A null or empty credential means keep the stored one, so a github token of "" leaves
            // the saved token in place. Other keys are overwritten even with empty values.
            if (credential && (v.is_null() || (v.is_string() && v.get<std::string>().empty()))) continue;
            sub[k] = v;
        }
    }
    return out;
}

}  // namespace

void Daemon::register_content_routes() {
    add("GET", "/article/list", [this](const httplib::Request& req) {
        // current is at least 1 and size runs from 1 to 500. A type or status of 0 matches all,
        // and an article without publish_type or status counts as 1.
        const std::int64_t current = std::max<std::int64_t>(1, query_int(req, "current", 1));
        const std::int64_t size = std::clamp<std::int64_t>(query_int(req, "size", 15), 1, 500);
        const std::int64_t type = query_int(req, "type", 0);
        const std::int64_t status = query_int(req, "status", 0);
        const bool simple = req.get_param_value("simple") == "true";
        return store_.read([&](const ojson& d) {
            std::vector<ojson> hits;
            for (const auto& a : d["articles"]) {
                if (type != 0 && a.value("publish_type", 1) != type) continue;
                if (status != 0 && a.value("status", 1) != status) continue;
                hits.push_back(a);
            }
            // Newest updated_at comes first, compared as text, and ties go to the higher id.
            std::stable_sort(hits.begin(), hits.end(), [](const ojson& x, const ojson& y) {
                const auto a = x.value("updated_at", ""), b = y.value("updated_at", "");
                return a != b ? a > b : x.value("id", std::int64_t{0}) > y.value("id", std::int64_t{0});
            });
            ojson list = ojson::array();
            // Paging starts at (current-1)*size, so current=2 with size=15 starts at index 15. A
            // page past the end gives an empty list, while total still counts every hit.
            for (std::size_t i = static_cast<std::size_t>((current - 1) * size);
                 i < hits.size() && list.size() < static_cast<std::size_t>(size); ++i) {
                ojson a = hits[i];
                // The simple form drops the heavy text fields, but only from the copies that are
                // returned.
                if (simple && a.contains("publish_data") && a["publish_data"].is_object()) {
                    a["publish_data"].erase("content");
                    a["publish_data"].erase("markdown");
                }
                list.push_back(std::move(a));
            }
            return ojson{{"list", list},
                         {"pager", {{"total", hits.size()}, {"size", size}, {"current", current}}}};
        });
    });
    add("GET", R"(/article/get/(\d+))", [this](const httplib::Request& req) {
        const auto id = path_id(req);
        return store_.read([&](const ojson& d) {
            const ojson* a = find_by_id(d["articles"], id);
            if (!a) throw Refusal{404, "文章不存在"};
            return *a;
        });
    });
    add("DELETE", R"(/article/delete/(\d+))", [this](const httplib::Request& req) {
        const auto id = path_id(req);
        store_.write([&](ojson& d) {
            auto& list = d["articles"];
            for (auto it = list.begin(); it != list.end(); ++it)
                if ((*it)["id"] == id) {
                    // Returns right after erase, because the iterator is no longer valid. Only the
                    // first match is removed.
                    list.erase(it);
                    return;
                }
            throw Refusal{404, "文章不存在"};
        });
        return ojson();
    });

    // A body from the save dialog: the text itself was sent earlier to "/article/save".
    auto take_pending = [this](const ojson& body) {
        // The entry is removed when taken, so a tempID works once. An unknown tempID gives an
        // empty object, and the article then keeps its earlier text or gets empty text.
        std::lock_guard lock(pending_mutex_);
        auto it = pending_saves_.find(body.at("tempID").get<std::int64_t>());
        if (it == pending_saves_.end()) return ojson::object();
        ojson p = std::move(it->second);
        pending_saves_.erase(it);
        return p;
    };
    // Title, desc, files and thumb are always replaced from the body, and missing ones become
    // empty. Content and markdown come only from the pending save, otherwise the existing text is
    // kept, and failing that they become "". The cover is the first thumb. status 1,
    // publish_status 0 and an empty pub_hash are set only once. A publish_type of 0 keeps the
    // current type.
    auto apply_body = [](ojson& a, const ojson& body, const ojson& pending, int publish_type) {
        const std::string at = now_text();
        ojson thumb = string_list(body, "thumb");
        ojson pd = a.contains("publish_data") && a["publish_data"].is_object() ? a["publish_data"] : ojson::object();
        pd["title"] = text(body, "title");
        pd["desc"] = text(body, "desc");
        pd["files"] = string_list(body, "files");
        pd["thumb"] = thumb;
        if (pending.contains("content")) pd["content"] = pending["content"];
        if (pending.contains("markdown")) pd["markdown"] = pending["markdown"];
        if (!pd.contains("content")) pd["content"] = "";
        if (!pd.contains("markdown")) pd["markdown"] = "";
        pd["autoThumb"] = body.value("autoThumb", false);
        pd["syncDraft"] = body.value("syncDraft", false);
        pd["headless"] = body.value("headless", false);
        a["title"] = pd["title"];
        a["desc"] = pd["desc"];
        a["cover"] = thumb.empty() ? "" : thumb[0].get<std::string>();
        if (!a.contains("created_at")) a["created_at"] = at;
        a["updated_at"] = at;
        a["publish_data"] = pd;
        if (!a.contains("pub_hash")) a["pub_hash"] = "";
        if (!a.contains("status")) a["status"] = 1;
        if (!a.contains("publish_status")) a["publish_status"] = 0;
        if (publish_type != 0) a["publish_type"] = publish_type;
    };
    auto create = [this, apply_body](const ojson& body, const ojson& pending, int type) {
        store_.write([&](ojson& d) {
            // The id is allocated in the same write that pushes the article, so two creates cannot
            // get the same id.
            ojson a{{"id", Store::next_id(d, "articles")}};
            apply_body(a, body, pending, type);
            d["articles"].push_back(std::move(a));
        });
    };
    add("POST", "/article/create", [create, take_pending](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        ojson pending = body.contains("tempID") ? take_pending(body) : ojson::object();
        create(body, pending, 1);
        return ojson();
    });
    // Types 2 and 3 never take pending text, so their content starts empty.
    add("POST", "/article/graphText", [create](const httplib::Request& req) {
        create(parse_request_body(req), ojson::object(), 2);
        return ojson();
    });
    add("POST", "/article/video", [create](const httplib::Request& req) {
        create(parse_request_body(req), ojson::object(), 3);
        return ojson();
    });
    add("POST", R"(/article/update/(\d+))", [this, apply_body, take_pending](const httplib::Request& req) {
        const auto id = path_id(req);
        ojson body = parse_request_body(req);
        // Existence is checked before take_pending, so a request for a missing article does not
        // use up its pending text. The write checks again in case the article was deleted in
        // between.
        store_.read([&](const ojson& d) {
            if (!find_by_id(d["articles"], id)) throw Refusal{404, "文章不存在"};
            return 0;
        });
        ojson pending = body.contains("tempID") ? take_pending(body) : ojson::object();
        store_.write([&](ojson& d) {
            ojson* a = find_by_id(d["articles"], id);
            if (!a) throw Refusal{404, "文章不存在"};
            apply_body(*a, body, pending, 0);
        });
        return ojson();
    });
    add("POST", "/article/save", [this](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        std::int64_t temp_id = 0;
        // A tempId of zero or more must name an existing article. Negative values are accepted
        // without a check.
        if (body.contains("tempId") && !body["tempId"].is_null()) {
            temp_id = body["tempId"].get<std::int64_t>();
            if (temp_id >= 0 && !store_.read([&](const ojson& d) { return find_by_id(d["articles"], temp_id) != nullptr; }))
                throw Refusal{404, "文章不存在"};
        }
        ojson files = string_list(body, "files");
        {
            std::lock_guard lock(pending_mutex_);
            // With no tempId, a fresh negative id comes from the decrementing counter, handed out
            // under pending_mutex_. Saving under an existing id replaces its pending text.
            if (!body.contains("tempId") || body["tempId"].is_null()) temp_id = next_temp_id_--;
            pending_saves_[temp_id] = ojson{{"content", text(body, "content")}, {"markdown", text(body, "markdown")}};
        }
        ojson thumb = ojson::array();
        if (!files.empty()) thumb.push_back(files[0]);
        ojson record{{"tempID", temp_id},
                     {"title", text(body, "title")},
                     {"desc", text(body, "desc")},
                     {"files", files},
                     {"autoThumb", true},
                     {"thumb", thumb}};
        // Sent just after the reply, as the daemon does once it has prepared the dialog.
        std::thread([this, block = sse_block("save", record.dump())] {
            if (sleep_unless_stopped(std::chrono::milliseconds(50))) hub_.publish(block);
        }).detach();
        return ojson();
    });

    add("POST", "/pix/upload", [this](const httplib::Request& req) {
        // Requires the multipart field "file". It is saved under "pix" and its URL is returned as
        // a JSON string.
        if (!req.has_file("file")) throw Refusal{400, "缺少图片文件"};
        return ojson(file_url(save_upload(req.get_file_value("file"), "pix")));
    });
    add("POST", "/pandoc/input", [](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        std::filesystem::path input = body.at("input").get<std::string>();
        // Extensions match case-sensitively, so ".HTML" gets the placeholder. Any other file, such
        // as /tmp/a.docx, gives "# a" followed by a note naming a.docx.
        if (!std::filesystem::is_regular_file(input)) throw Refusal{400, "文件不存在: " + input.string()};
        std::string ext = input.extension().string();
        if (ext == ".html" || ext == ".htm") return ojson(strip_tags(file_text(input)));
        if (ext == ".rst" || ext == ".wiki" || ext == ".mediawiki") return ojson(file_text(input));
        return ojson("# " + input.stem().string() + "\n\n" + "（演示转换：" + input.filename().string() + "）\n");
    });
    add("POST", "/pandoc/output", [](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        const std::string markdown = body.at("markdown").get<std::string>();
        std::filesystem::path output = body.at("output").get<std::string>();
        // The output path must be absolute and its parent must be an existing directory. HTML
        // targets wrap the Markdown in a pre block, and other extensions get the Markdown bytes
        // unchanged.
        if (output.is_relative() || !std::filesystem::is_directory(output.parent_path()))
            throw Refusal{400, "输出路径无效"};
        std::string ext = output.extension().string();
        std::string bytes = markdown;
        if (ext == ".html" || ext == ".htm") bytes = "<!DOCTYPE html>\n<html><body><pre>" + markdown + "</pre></body></html>\n";
        write_file_atomically(output, bytes, 0644);
        return ojson{{"path", output.string()}};
    });

    add("GET", "/editor/style", [this](const httplib::Request&) {
        return store_.read([](const ojson& d) { return d["editor_style"]; });
    });
    add("POST", "/editor/style", [this](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        std::string css = body.at("custom_css").get<std::string>();
        return store_.write([&](ojson& d) {
            // Replaces the whole record with a fixed id of 1 and the user's id copied from
            // d["user"].
            d["editor_style"] = ojson{{"id", 1}, {"user_id", d["user"]["id"]}, {"custom_css", css}};
            return d["editor_style"];
        });
    });

    add("GET", "/imageHost/config", [this](const httplib::Request&) {
        return store_.read([](const ojson& d) { return image_host_view(d["image_host"]); });
    });
    add("POST", "/imageHost/config", [this](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        return store_.write([&](ojson& d) {
            // The reply is the view, so secrets that were just saved are not echoed back.
            d["image_host"] = merge_image_host(d["image_host"], body);
            return image_host_view(d["image_host"]);
        });
    });
    add("POST", "/imageHost/test", [this](const httplib::Request& req) {
        ojson body = parse_request_body(req);
        // The body is merged over the stored settings without writing them, so unsaved settings
        // can be tested. Because merge_image_host refuses unknown providers, the final fallthrough
        // is only ever picgo, which never refuses and falls back to the local address.
        ojson merged = store_.read([&](const ojson& d) { return merge_image_host(d["image_host"], body); });
        const std::string provider = merged["provider"];
        const ojson& sub = merged[provider];
        auto has = [&](const char* k) { return sub.contains(k) && sub[k].is_string() && !sub[k].get<std::string>().empty(); };
        if (provider == "github") {
            if (!has("owner") || !has("repo") || !has("token")) throw Refusal{400, "GitHub 图床配置不完整"};
            return ojson{{"url", "https://raw.githubusercontent.example/" + sub["owner"].get<std::string>() + "/" +
                                     sub["repo"].get<std::string>() + "/standin-test.png"}};
        }
        if (provider == "s3") {
            if (!has("endpoint") || !has("bucket") || !has("access_key_id") || !has("secret_access_key"))
                throw Refusal{400, "S3 图床配置不完整"};
            return ojson{{"url", sub["endpoint"].get<std::string>() + "/" + sub["bucket"].get<std::string>() +
                                     "/standin-test.png"}};
        }
        if (provider == "smms") {
            if (!has("token")) throw Refusal{400, "SM.MS 令牌未配置"};
            return ojson{{"url", "https://smms.example/standin-test.png"}};
        }
        std::string base = has("base_url") ? sub["base_url"].get<std::string>() : "http://127.0.0.1:36677";
        return ojson{{"url", base + "/standin-test.png"}};
    });
}

}  // namespace qv::standin
