/*
 * Loads a JSON test script of route overrides and a start section, and reloads it whenever the
 * file's write time or size changes. refresh_locked parses the whole file into a new doc_ and
 * rules_, and swaps them in only when every route parses. match, start and number each take the
 * mutex and refresh first, so each query sees the latest usable file. match walks the rules in
 * file order and counts each use. Those counts live in rules_, so every successful reload starts
 * them again from zero.
 */
#include "script.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

namespace qv::standin {

namespace {

// Strings pass through as their contents, and any other JSON value becomes its compact
// serialization, so a script may give a body as text or as inline JSON. "hi" becomes hi without
// quotes, while {"a":1} becomes the text {"a":1}.
std::string as_text(const ojson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A missing event name reads as empty and a missing delay as 0. raw must already be a string, or
// get throws and the whole reload is abandoned.
std::vector<ScriptEvent> read_events(const ojson& list) {
    std::vector<ScriptEvent> out;
    for (const auto& e : list) {
        ScriptEvent ev;
        ev.event = e.value("event", "");
        if (e.contains("data")) ev.data = as_text(e["data"]);
        if (e.contains("raw")) ev.raw = e["raw"].get<std::string>();
        ev.delay_ms = e.value("delay_ms", 0);
        out.push_back(std::move(ev));
    }
    return out;
}

// Keys that are absent keep the Override defaults. heartbeat stays on unless the script turns it
// off.
Override read_override(const ojson& r) {
    Override o;
    if (r.contains("status")) o.status = r["status"].get<int>();
    if (r.contains("body")) o.body = as_text(r["body"]);
    o.content_type = r.value("content_type", o.content_type);
    if (r.contains("code")) o.code = r["code"].get<int>();
    if (r.contains("msg")) o.msg = r["msg"].get<std::string>();
    if (r.contains("data")) o.data = r["data"];
    o.delay_ms = r.value("delay_ms", 0);
    o.hold = r.value("hold", false);
    o.hold_ms = r.value("hold_ms", 0);
    // A positive hold_ms turns hold on by itself, so a script need not set both keys.
    if (o.hold_ms > 0) o.hold = true;
    o.close = r.value("close", false);
    if (r.contains("fatal")) o.fatal = r["fatal"].get<std::string>();
    // A single state_line goes ahead of every entry of state_lines in the combined list.
    if (r.contains("state_line")) o.state_lines.push_back(as_text(r["state_line"]));
    if (r.contains("state_lines"))
        for (const auto& l : r["state_lines"]) o.state_lines.push_back(as_text(l));
    if (r.contains("events")) o.events = read_events(r["events"]);
    o.end = r.value("end", "");
    o.heartbeat = r.value("heartbeat", true);
    return o;
}

}  // namespace

// Reads the script once here so the first request already has rules. With no path, every query
// returns its empty default.
Script::Script(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
    std::lock_guard lock(mutex_);
    refresh_locked();
}

// The caller must hold mutex_. A stat error, or an unchanged write time and size, leaves the
// current rules as they are. seen_ and seen_size_ move only after a full parse, so a failed file
// is retried on every later call.
void Script::refresh_locked() {
    if (!path_) return;
    std::error_code ec;
    auto stamp = std::filesystem::last_write_time(*path_, ec);
    if (ec) return;
    auto size = std::filesystem::file_size(*path_, ec);
    if (ec || (stamp == seen_ && size == seen_size_)) return;
    std::ifstream in(*path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
        ojson doc = ojson::parse(text.str());
        std::vector<Rule> rules;
        for (const auto& r : doc.value("routes", ojson::array())) {
            Rule rule;
            std::string route = r.at("route").get<std::string>();
            auto space = route.find(' ');
            rule.method = space == std::string::npos ? "*" : route.substr(0, space);
            rule.path = space == std::string::npos ? route : route.substr(space + 1);
            if (!rule.path.empty() && rule.path.back() == '*') {
                rule.prefix = true;
                rule.path.pop_back();
            }
            if (r.contains("times")) rule.times = r["times"].get<int>();
            rule.value = read_override(r);
            rules.push_back(std::move(rule));
        }
        // doc_ and rules_ are replaced together, and only after every rule has parsed.
        doc_ = std::move(doc);
        rules_ = std::move(rules);
        seen_ = stamp;
        seen_size_ = size;
    } catch (const std::exception& e) {
        // A half-written file is read again on the next request; the old rules stay meanwhile.
        std::cerr << "quorvane_server: script not usable yet: " << e.what() << "\n";
    }
}

// The first fitting rule wins, and a copy of its override is returned. A spent times budget hands
// the route to later rules: with times 1 on rule A and no limit on rule B for the same path, the
// first request gets A and every later one gets B.
std::optional<Override> Script::match(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    for (auto& rule : rules_) {
        if (rule.method != "*" && rule.method != method) continue;
        // rfind(x, 0) == 0 is true exactly when path starts with rule.path.
        if (rule.prefix ? path.rfind(rule.path, 0) != 0 : path != rule.path) continue;
        if (rule.times && rule.used >= *rule.times) continue;
        ++rule.used;
        return rule.value;
    }
    return std::nullopt;
}

StartScript Script::start() {
    std::lock_guard lock(mutex_);
    refresh_locked();
    StartScript s;
    // Without a start key the defaults stand: no delay, an empty merge object and lines left
    // unset.
    if (!doc_.contains("start")) return s;
    const auto& st = doc_["start"];
    s.delay_ms = st.value("delay_ms", 0);
    if (st.contains("merge")) s.merge = st["merge"];
    if (st.contains("lines")) {
        // lines stays nullopt unless the key exists, so an empty lines array stays distinct from
        // no lines at all.
        s.lines.emplace();
        for (const auto& l : st["lines"]) s.lines->push_back(as_text(l));
    }
    for (const auto& l : st.value("after", ojson::array())) s.after.push_back(as_text(l));
    return s;
}

int Script::number(const std::string& key, int fallback) {
    std::lock_guard lock(mutex_);
    refresh_locked();
    auto it = doc_.find(key);
    // Only integer values count. A missing key, a float or a string gives the fallback.
    return it != doc_.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

}  // namespace qv::standin
