// Sign-in, the user record, uploads served back, and moving all records to and from a file.
#include "daemon.hpp"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace qv::standin {

namespace {

// Handles the sign-in session, the user record and its settings, image uploads stored under the
// store home and served back from /files, and export and import of the whole document to a JSON
// file. It also defines parse_request_body and path_id, which the other route files call. Login
// and logout flip session.logged_in inside a write and print a line on out_ only when the state
// actually changes. Export leaves out session and next_id. Import keeps only known table names and
// hands them to store_.replace.
ojson parse_body(const httplib::Request& req) {
    if (req.body.empty()) return ojson::object();
    ojson body = ojson::parse(req.body);
    if (!body.is_object()) throw Refusal{400, "请求体必须是 JSON 对象"};
    return body;
}

// Lowercases the text after the last dot, so "a.tar.GZ" gives "gz". A name with no dot gives "".
std::string lower_ext(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Accepts 1..128 characters of letters, digits, '.', '-' and '_', not starting with '.', so
// ".hidden" and any name containing '/' are refused.
bool safe_file_name(const std::string& name) {
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// Reads the whole file as bytes; a file that cannot be opened gives a 500 Refusal.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Refusal{500, "无法读取文件: " + path.string()};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Adds up the sizes of top-level arrays only; objects such as user count as zero.
std::int64_t count_records(const ojson& doc) {
    std::int64_t n = 0;
    for (const auto& [k, v] : doc.items())
        if (v.is_array()) n += static_cast<std::int64_t>(v.size());
    return n;
}

}  // namespace

ojson parse_request_body(const httplib::Request& req) { return parse_body(req); }

// Parses the chosen regex capture as a signed 64-bit number. A capture too long for int64 makes
// stoll throw out_of_range, which becomes a 400.
std::int64_t path_id(const httplib::Request& req, std::size_t index) {
    try {
        return std::stoll(req.matches[index].str());
    } catch (const std::exception&) {
        throw Refusal{400, "无效的编号"};
    }
}

// Uploads are addressed on the loopback host at the daemon's own port_.
std::string Daemon::file_url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
}

// Checks the extension against the image list and refuses empty content. The file is saved under
// home/files with a random name and mode 0600, and the bare name is returned.
std::string Daemon::save_upload(const httplib::MultipartFormData& file, const std::string& stem) {
    static const char* const allowed[] = {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"};
    std::string ext = lower_ext(file.filename);
    if (std::find(std::begin(allowed), std::end(allowed), ext) == std::end(allowed))
        throw Refusal{400, "不支持的图片格式"};
    if (file.content.empty()) throw Refusal{400, "文件为空"};
    std::random_device rd;
    std::ostringstream name;
    // Two random_device values are printed in hex between the stem and the extension, which keeps
    // the name within the characters safe_file_name accepts.
    name << stem << '-' << std::hex << rd() << rd() << '.' << ext;
    auto dir = store_.home() / "files";
    std::filesystem::create_directories(dir);
    write_file_atomically(dir / name.str(), file.content, 0600);
    return name.str();
}

void Daemon::register_user_routes() {
    // The code must be exactly six ASCII digits; any such code logs in.
    add("POST", "/user/login", [this](const httplib::Request& req) {
        ojson body = parse_body(req);
        if (!body.contains("code") || !body["code"].is_string()) throw Refusal{400, "验证码无效"};
        const std::string code = body["code"].get<std::string>();
        bool six_digits = code.size() == 6;
        for (char c : code) six_digits = six_digits && c >= '0' && c <= '9';
        if (!six_digits) throw Refusal{400, "验证码无效"};
        bool was = false;
        ojson user = store_.write([&](ojson& d) {
            // The previous state is read inside the same write that sets it, so only one request
            // sees the false-to-true change.
            was = d["session"].value("logged_in", false);
            d["session"]["logged_in"] = true;
            return d["user"];
        });
        // Repeated logins print the login line only once.
        if (!was) out_.line(R"({"login":true})");
        return user;
    });
    add("GET", "/user/info", [this](const httplib::Request&) {
        return store_.read([](const ojson& d) {
            if (!d["session"].value("logged_in", false)) throw Refusal{401, "用户未登录"};
            return d["user"];
        });
    });
    add("POST", "/user/logout", [this](const httplib::Request&) {
        // Mirrors login: the logout line is printed only when a session was actually open.
        bool was = store_.write([](ojson& d) {
            bool was = d["session"].value("logged_in", false);
            d["session"]["logged_in"] = false;
            return was;
        });
        if (was) out_.line(R"({"login":false})");
        return ojson();
    });
    add("POST", "/user/name", [this](const httplib::Request& req) {
        ojson body = parse_body(req);
        std::string name = body.at("name").get<std::string>();
        if (name.empty()) throw Refusal{400, "昵称不能为空"};
        store_.write([&](ojson& d) {
            d["user"]["name"] = name;
            d["user"]["updated_at"] = now_text();
        });
        return ojson();
    });
    add("POST", "/user/avatar", [this](const httplib::Request& req) {
        if (!req.has_file("file")) throw Refusal{400, "缺少头像文件"};
        auto file = req.get_file_value("file");
        // The 5 MiB limit is checked before anything is saved.
        if (file.content.size() > 5u * 1024 * 1024) throw Refusal{400, "头像文件不能超过 5MB"};
        // The file is written first, then its URL is stored on the user.
        std::string name = save_upload(file, "avatar");
        store_.write([&](ojson& d) {
            d["user"]["avatar"] = file_url(name);
            d["user"]["updated_at"] = now_text();
        });
        return ojson();
    });
    add("POST", "/user/set", [this](const httplib::Request& req) {
        ojson body = parse_body(req);
        // Missing fields take their defaults, and the whole set object replaces the old one.
        ojson set{{"watchEnable", body.value("watchEnable", false)},
                  {"watchInterval", body.value("watchInterval", 30)},
                  {"browserType", body.value("browserType", 1)},
                  {"fingerBrowser", body.value("fingerBrowser", "")},
                  {"proxyCheckAddr", body.value("proxyCheckAddr", "https://www.example.com")}};
        int type = set["browserType"].get<int>();
        // Only browserType is range-checked, to 1..3.
        if (type < 1 || type > 3) throw Refusal{400, "浏览器类型无效"};
        store_.write([&](ojson& d) {
            d["user"]["set"] = set;
            d["user"]["updated_at"] = now_text();
        });
        return ojson();
    });

    // Images the stand-in stored; web views load them without a token, as from the real daemon.
    server_.Get(R"(/files/([A-Za-z0-9._-]+))", [this](const httplib::Request& req, httplib::Response& res) {
        // The route regex already limits the characters; safe_file_name also rejects a leading dot
        // and names over 128 characters.
        const std::string name = req.matches[1];
        auto path = store_.home() / "files" / name;
        // A bad name or a missing regular file gets a bare 404.
        if (!safe_file_name(name) || !std::filesystem::is_regular_file(path)) {
            res.status = 404;
            return;
        }
        static const std::map<std::string, std::string> types = {
            {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
            {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"}};
        auto it = types.find(lower_ext(name));
        // An extension not in the table is served as application/octet-stream.
        res.set_content(read_file(path), it == types.end() ? "application/octet-stream" : it->second);
    });

    add("POST", "/sys/export", [this](const httplib::Request& req) {
        ojson body = parse_body(req);
        const std::string path = body.at("path").get<std::string>();
        // The path must be absolute. A copy of the document, without session and next_id, is
        // written with indent 2 and mode 0600.
        if (path.empty() || std::filesystem::path(path).is_relative()) throw Refusal{400, "导出路径无效"};
        auto started = std::chrono::steady_clock::now();
        ojson doc = store_.read([](const ojson& d) {
            ojson copy = d;
            copy.erase("session");
            copy.erase("next_id");
            return copy;
        });
        write_file_atomically(path, doc.dump(2), 0600);
        std::int64_t tables = 0;
        // Tables counts top-level arrays and objects and is reported as both total and processed;
        // total_records counts array items only.
        for (const auto& [k, v] : doc.items()) tables += v.is_array() || v.is_object() ? 1 : 0;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        return ojson{{"file_path", path},
                     {"total_tables", tables},
                     {"processed_tables", tables},
                     {"total_records", count_records(doc)},
                     {"processing_time", std::to_string(ms.count()) + "ms"},
                     {"errors", ojson::array()}};
    });
    add("POST", "/sys/import", [this](const httplib::Request& req) {
        ojson body = parse_body(req);
        const std::string path = body.at("path").get<std::string>();
        // The path must name an existing regular file; unlike export, a relative path is allowed
        // here.
        if (path.empty() || !std::filesystem::is_regular_file(path)) throw Refusal{400, "导入文件不存在"};
        auto started = std::chrono::steady_clock::now();
        ojson doc;
        try {
            doc = ojson::parse(read_file(path));
        } catch (const ojson::parse_error&) {
            throw Refusal{400, "导入文件格式错误"};
        }
        // Only a top-level JSON object is accepted.
        if (!doc.is_object()) throw Refusal{400, "导入文件格式错误"};
        static const char* const known[] = {"user",     "platforms",    "accounts",   "categories",
                                            "plat_sets", "proxies",     "articles",   "records",
                                            "record_infos", "image_host", "editor_style", "webhook"};
        ojson families = ojson::object();
        ojson errors = ojson::array();
        std::int64_t tables = 0;
        // Unknown keys are listed in errors and skipped; they do not stop the import.
        for (const auto& [k, v] : doc.items()) {
            if (std::find_if(std::begin(known), std::end(known), [&](const char* n) { return k == n; }) ==
                std::end(known)) {
                errors.push_back("未知的数据表: " + k);
                continue;
            }
            families[k] = v;
            ++tables;
        }
        // The store is replaced only after parsing succeeded, so a malformed file leaves the
        // existing data as it was.
        store_.replace(families);
        hub_.publish(sse_block("sync", "数据导入完成"));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // total_tables counts every top-level key, unknown ones included, while processed_tables
        // counts only the known ones.
        return ojson{{"file_path", path},
                     {"total_tables", static_cast<std::int64_t>(doc.size())},
                     {"processed_tables", tables},
                     {"total_records", count_records(families)},
                     {"processing_time", std::to_string(ms.count()) + "ms"},
                     {"errors", errors}};
    });
}

}  // namespace qv::standin
