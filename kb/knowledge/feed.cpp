#include "knowledge/feed.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "crypto/random.hpp"
#include "http/url.hpp"
#include "text/ascii.hpp"
#include "text/whitespace.hpp"
#include "util/time_text.hpp"

namespace qv::kb::knowledge {

const Error kFeedNotFound = Error::sentinel("feed not found");
const Error kFeedExists = Error::sentinel("feed already subscribed");

namespace {

constexpr const char* kUnsupported = "unsupported or empty feed";
constexpr const char* kFeedColumns =
    "id, knowledge_base_id, url, title, description, interval_minutes, last_fetched_at, last_status, last_error, "
    "consecutive_failures, enabled, created_at";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// ---- times ------------------------------------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Instant {
    std::int64_t seconds = 0;  // since the epoch, UTC
    std::string fraction;      // digits after the point, trailing zeros dropped
};

std::string format_utc(const Instant& t) {
    const std::time_t secs = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf) + (t.fraction.empty() ? "" : "." + t.fraction) + "Z";
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::optional<Instant> civil(int y, int mo, int d, int h, int mi, int s, int offset_seconds, std::string fraction) {
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    const std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                              h * 3600 + mi * 60 + s - offset_seconds;
    return Instant{secs, std::move(fraction)};
}

bool letters(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// "Mon, 02 Jan 2006 15:04:05 -0700" or with a zone name in place of the offset.
std::optional<Instant> parse_rfc1123(std::string_view t) {
    static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    if (t.size() < 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
        t[22] != ':' || t[25] != ' ') {
        return std::nullopt;
    }
    if (std::ranges::find(kDays, text::ascii_lower(t.substr(0, 3))) == std::end(kDays)) return std::nullopt;
    const auto month = std::ranges::find(kMonths, text::ascii_lower(t.substr(8, 3)));
    if (month == std::end(kMonths)) return std::nullopt;
    int d, y, h, mi, s;
    if (!digits(t, 5, 2, d) || !digits(t, 12, 4, y) || !digits(t, 17, 2, h) || !digits(t, 20, 2, mi) ||
        !digits(t, 23, 2, s)) {
        return std::nullopt;
    }
    const std::string_view zone = t.substr(26);
    int offset = 0;
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        int zh, zm;
        if (!digits(zone, 1, 2, zh) || !digits(zone, 3, 2, zm) || zh > 23 || zm > 59) return std::nullopt;
        offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
    } else if (zone.size() < 3 || zone.size() > 5 || !letters(zone)) {
        return std::nullopt;
    }  // GMT, UTC and every other zone name read as offset zero
    return civil(y, static_cast<int>(month - std::begin(kMonths)) + 1, d, h, mi, s, offset, "");
}

// "2006-01-02T15:04:05[.fraction](Z|+07:00)"
std::optional<Instant> parse_rfc3339(std::string_view t) {
    int y, mo, d, h, mi, s;
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        !digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
        !digits(t, 14, 2, mi) || !digits(t, 17, 2, s)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::string fraction;
    if (t[at] == '.') {
        ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') fraction.push_back(t[at++]);
        if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    }
    const std::string_view zone = t.substr(at);
    int offset = 0;
    if (zone != "Z") {
        int zh, zm;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !digits(zone, 1, 2, zh) ||
            !digits(zone, 4, 2, zm) || zh > 23 || zm > 59) {
            return std::nullopt;
        }
        offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
    }
    return civil(y, mo, d, h, mi, s, offset, std::move(fraction));
}

std::optional<SystemTime> time_point_of(const std::string& rfc3339) {
    auto t = parse_rfc3339(rfc3339);
    if (!t) return std::nullopt;
    auto tp = SystemTime(std::chrono::seconds(t->seconds));
    if (!t->fraction.empty()) {
        std::string micros = (t->fraction + "000000").substr(0, 6);
        tp += std::chrono::microseconds(std::stoll(micros));
    }
    return tp;
}

// ---- XML --------------------------------------------------------------------------------------

xmlParserInputPtr refuse_external(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

struct DocDeleter {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

std::string_view name_of(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// Entity references stay in the tree as nodes because nothing is substituted; any one of them
// (the predefined five and character references never become nodes) fails the reading.
bool has_entity_reference(const xmlNode* root) {
    std::vector<const xmlNode*> stack{root};
    while (!stack.empty()) {
        const xmlNode* n = stack.back();
        stack.pop_back();
        for (; n != nullptr; n = n->next) {
            if (n->type == XML_ENTITY_REF_NODE) return true;
            if (n->type == XML_ELEMENT_NODE) {
                for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
                    if (a->children != nullptr) stack.push_back(a->children);
                }
            }
            if (n->children != nullptr && n->type != XML_ENTITY_DECL) stack.push_back(n->children);
        }
    }
    return false;
}

constexpr std::string_view kNoNamespace;
constexpr std::string_view kContentModule = "http://purl.org/rss/1.0/modules/content/";
constexpr std::string_view kAtom = "http://www.w3.org/2005/Atom";

std::string_view namespace_of(const xmlNode* n) {
    return n->ns != nullptr && n->ns->href != nullptr ? reinterpret_cast<const char*>(n->ns->href) : kNoNamespace;
}

// Direct children of that name in that namespace: a module's look-alike (media:title) is another
// element than the item's own.
std::vector<const xmlNode*> children_named(const xmlNode* parent, std::string_view name,
                                           std::string_view ns = kNoNamespace) {
    std::vector<const xmlNode*> out;
    for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && name_of(c) == name && namespace_of(c) == ns) out.push_back(c);
    }
    return out;
}

// The character data standing directly in the element, CDATA included.
std::string own_text(const xmlNode* n) {
    std::string out;
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
            out += reinterpret_cast<const char*>(c->content);
        }
    }
    return out;
}

// The last occurrence of a direct child fills a single field.
std::string child_text(const xmlNode* parent, std::string_view name, std::string_view ns = kNoNamespace) {
    auto all = children_named(parent, name, ns);
    return all.empty() ? std::string() : own_text(all.back());
}

std::string attribute(const xmlNode* n, std::string_view name) {
    std::string out;
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        if (reinterpret_cast<const char*>(a->name) != name) continue;
        out.clear();
        for (const xmlNode* c = a->children; c != nullptr; c = c->next) {
            if (c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
        }
    }
    return out;
}

std::string first_non_empty(std::initializer_list<std::string> candidates) {
    for (const auto& c : candidates) {
        std::string t = trimmed(c);
        if (!t.empty()) return t;
    }
    return {};
}

// The `div` an Atom text construct of type "xhtml" wraps its markup in; nullptr for other types.
const xmlNode* xhtml_div(const xmlNode* text_construct) {
    if (attribute(text_construct, "type") != "xhtml") return nullptr;
    for (const xmlNode* c = text_construct->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && name_of(c) == "div") return c;
    }
    return nullptr;
}

// An Atom title: its character data, or the text of its xhtml `div` with white-space runs as one
// space.
std::string atom_title(const xmlNode* entry_or_feed) {
    auto all = children_named(entry_or_feed, "title", kAtom);
    if (all.empty()) return {};
    const xmlNode* div = xhtml_div(all.back());
    if (div == nullptr) return trimmed(own_text(all.back()));
    std::unique_ptr<xmlChar, decltype(xmlFree)> content(xmlNodeGetContent(div), xmlFree);
    std::string out;
    bool space = false;
    for (const char* p = reinterpret_cast<const char*>(content.get()); p != nullptr && *p != '\0'; ++p) {
        const bool blank = *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r';
        if (blank && !space) out += ' ';
        else if (!blank) out += *p;
        space = blank;
    }
    return trimmed(out);
}

// An Atom content or summary: its character data, or the markup inside its xhtml `div`, which is
// then read as HTML.
std::string atom_text(const xmlNode* entry, std::string_view name) {
    auto all = children_named(entry, name, kAtom);
    if (all.empty()) return {};
    const xmlNode* div = xhtml_div(all.back());
    if (div == nullptr) return own_text(all.back());
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), &xmlBufferFree);
    for (xmlNode* c = div->children; c != nullptr; c = c->next) xmlNodeDump(buffer.get(), div->doc, c, 0, 0);
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

std::optional<ParsedFeed> read_rss(const xmlNode* root) {
    ParsedFeed out;
    std::vector<FeedItem> items;
    // A second channel goes on where the first left off: its fields replace, its items add.
    for (const xmlNode* channel : children_named(root, "channel")) {
        if (auto t = children_named(channel, "title"); !t.empty()) out.title = trimmed(own_text(t.back()));
        if (auto d = children_named(channel, "description"); !d.empty()) out.description = trimmed(own_text(d.back()));
        for (const xmlNode* item : children_named(channel, "item")) {
            FeedItem it;
            it.title = trimmed(child_text(item, "title"));
            it.link = trimmed(child_text(item, "link"));
            it.guid = trimmed(child_text(item, "guid"));
            it.content = first_non_empty({child_text(item, "encoded", kContentModule), child_text(item, "description")});
            it.published_at = parse_feed_time(child_text(item, "pubDate"));
            std::vector<std::string> tags;
            for (const xmlNode* c : children_named(item, "category")) tags.push_back(own_text(c));
            it.tags = normalize_tags(tags);
            items.push_back(std::move(it));
        }
    }
    if (items.empty()) return std::nullopt;
    out.items = std::move(items);
    return out;
}

std::optional<ParsedFeed> read_atom(const xmlNode* root) {
    auto entries = children_named(root, "entry", kAtom);
    if (entries.empty()) return std::nullopt;
    ParsedFeed out;
    out.title = atom_title(root);
    for (const xmlNode* entry : entries) {
        FeedItem it;
        it.title = atom_title(entry);
        it.guid = trimmed(child_text(entry, "id", kAtom));
        const auto links = children_named(entry, "link", kAtom);
        for (const xmlNode* l : links) {
            const std::string rel = attribute(l, "rel");
            if (rel.empty() || rel == "alternate") {
                it.link = trimmed(attribute(l, "href"));
                break;
            }
        }
        if (it.link.empty() && !links.empty()) {
            const bool any_alternate = std::ranges::any_of(links, [](const xmlNode* l) {
                const std::string rel = attribute(l, "rel");
                return rel.empty() || rel == "alternate";
            });
            if (!any_alternate) it.link = trimmed(attribute(links.front(), "href"));
        }
        it.content = first_non_empty({atom_text(entry, "content"), atom_text(entry, "summary")});
        it.published_at = parse_feed_time(
            first_non_empty({child_text(entry, "published", kAtom), child_text(entry, "updated", kAtom)}));
        std::vector<std::string> tags;
        for (const xmlNode* c : children_named(entry, "category", kAtom)) tags.push_back(trimmed(attribute(c, "term")));
        it.tags = normalize_tags(tags);
        out.items.push_back(std::move(it));
    }
    return out;
}

// The encoding an XML declaration names, lower case; empty without one.
std::string declared_encoding(std::string_view body) {
    if (!body.starts_with("<?xml")) return {};
    const auto end = body.find("?>");
    const std::string decl = text::ascii_lower(body.substr(0, end));
    const auto at = decl.find("encoding");
    if (at == std::string::npos) return {};
    const auto open = decl.find_first_of("\"'", at);
    if (open == std::string::npos) return {};
    const auto close = decl.find(decl[open], open + 1);
    return decl.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

// ---- rows ---------------------------------------------------------------------------------------

std::string column_text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

void bind_or_null(SQLite::Statement& st, int i, const std::string& v) {
    if (v.empty()) st.bind(i);
    else st.bind(i, v);
}

Feed scan_feed(SQLite::Statement& q) {
    Feed f;
    f.id = column_text(q.getColumn(0));
    f.knowledge_base_id = column_text(q.getColumn(1));
    f.url = column_text(q.getColumn(2));
    f.title = column_text(q.getColumn(3));
    f.description = column_text(q.getColumn(4));
    f.interval_minutes = q.getColumn(5).getInt64();
    if (!q.getColumn(6).isNull()) f.last_fetched_at = rfc3339_text(q.getColumn(6).getString());
    f.last_status = column_text(q.getColumn(7));
    f.last_error = column_text(q.getColumn(8));
    f.consecutive_failures = q.getColumn(9).getInt64();
    f.enabled = q.getColumn(10).getInt64() == 1;
    f.created_at = rfc3339_text(column_text(q.getColumn(11)));
    return f;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

bool Feed::due_at(SystemTime now) const {
    if (!last_fetched_at) return true;
    const auto last = time_point_of(*last_fetched_at);
    if (!last) return true;
    const std::int64_t base = interval_minutes > 0 ? interval_minutes : 60;
    const std::int64_t factor = consecutive_failures > 0 ? (std::int64_t{1} << std::min<std::int64_t>(consecutive_failures, 6)) : 1;
    return now >= *last + std::chrono::minutes(base * factor);
}

// ---- reading ------------------------------------------------------------------------------------

std::optional<std::string> parse_feed_time(std::string_view text) {
    const std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    if (auto i = parse_rfc1123(t)) return format_utc(*i);
    if (auto i = parse_rfc3339(t)) return format_utc(*i);
    return std::nullopt;
}

std::pair<std::string, std::string> normalize_feed_content(std::string_view content) {
    std::string t = trimmed(content);
    if (t.empty()) return {"empty feed item", "text"};
    if (t.find('<') != std::string::npos && t.find('>') != std::string::npos) {
        return {"<html><body>" + t + "</body></html>", "html"};
    }
    return {t, "text"};
}

std::string without_credentials(const std::string& text) {
    auto url = http::parse_url(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return text;
    return http::without_user_info(text);
}

std::string item_key(const std::string& guid, const std::string& link) {
    return guid.empty() ? link : without_credentials(guid);
}

Result<ParsedFeed> parse_feed(std::string_view body) {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuse_external);
    });
    // The fetcher decoded the body already; a GB declaration names what it was decoded from.
    const std::string encoding = declared_encoding(body);
    static constexpr std::string_view kAccepted[] = {"", "utf-8", "utf8", "gbk", "gb2312", "gb18030"};
    if (std::ranges::find(kAccepted, encoding) == std::end(kAccepted)) return fail(kUnsupported);
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8", options));
    if (!doc) return fail(kUnsupported);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || has_entity_reference(root)) return fail(kUnsupported);
    if (auto rss = read_rss(root)) return *rss;
    if (auto atom = read_atom(root)) return *atom;
    return fail(kUnsupported);
}

// ---- the store ----------------------------------------------------------------------------------

Result<Feed> FeedRepo::create(const std::string& kb_id, const std::string& url, const std::string& title,
                              const std::string& description, std::int64_t interval_minutes) {
    if (kb_id.empty()) return fail("knowledge_base_id is required");
    auto normalized = normalize_web_url(url);
    if (!normalized) return fail(normalized.error());
    Feed f;
    f.id = "feed_" + crypto::uuid_v4();
    f.knowledge_base_id = kb_id;
    f.url = *normalized;
    f.title = trimmed(title);
    f.description = trimmed(description);
    f.interval_minutes = interval_minutes > 0 ? interval_minutes : 60;
    f.enabled = true;
    const std::string at = now_text();
    f.created_at = rfc3339_text(at);
    try {
        auto conn = pool_->write();
        SQLite::Statement ins(*conn,
                              "INSERT INTO feeds(id, knowledge_base_id, url, title, description, interval_minutes, "
                              "enabled, created_at) VALUES (?,?,?,?,?,?,1,?)");
        ins.bind(1, f.id);
        ins.bind(2, f.knowledge_base_id);
        ins.bind(3, f.url);
        bind_or_null(ins, 4, f.title);
        bind_or_null(ins, 5, f.description);
        ins.bind(6, f.interval_minutes);
        ins.bind(7, at);
        ins.exec();
    } catch (const SQLite::Exception& e) {
        // The table's uniqueness rule on base and address, not a check before the insert that a
        // second request could pass at the same moment.
        if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE) return fail(kFeedExists);
        return fail(Error(e.what()).wrap("insert feed: "));
    } catch (const std::exception& e) {
        return fail(Error(e.what()).wrap("insert feed: "));
    }
    return f;
}

Result<Feed> FeedRepo::get(const std::string& id) {
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, std::string("SELECT ") + kFeedColumns + " FROM feeds WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep()) return fail(kFeedNotFound);
        return scan_feed(q);
    } catch (const std::exception& e) {
        return fail(Error(e.what()).wrap("scan feed: "));
    }
}

Result<Listed<Feed>> FeedRepo::list(const std::string& kb_id, int limit, std::int64_t offset) {
    Listed<Feed> out;
    try {
        auto conn = pool_->acquire();
        SQLite::Statement c(*conn, "SELECT COUNT(*) FROM feeds WHERE knowledge_base_id = ?");
        c.bind(1, kb_id);
        c.executeStep();
        out.total = c.getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return fail(Error(e.what()).wrap("count feeds: "));
    }
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, std::string("SELECT ") + kFeedColumns +
                                       " FROM feeds WHERE knowledge_base_id = ? ORDER BY "
                                       "time_order(created_at) DESC LIMIT ? OFFSET ?");
        q.bind(1, kb_id);
        q.bind(2, limit <= 0 ? 10 : limit);
        q.bind(3, offset);
        while (q.executeStep()) out.rows.push_back(scan_feed(q));
    } catch (const std::exception& e) {
        return fail(Error(e.what()).wrap("query feeds: "));
    }
    return out;
}

Result<std::vector<Feed>> FeedRepo::list_due(SystemTime now) {
    std::vector<Feed> out;
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, std::string("SELECT ") + kFeedColumns + " FROM feeds WHERE enabled = 1");
        while (q.executeStep()) {
            Feed f = scan_feed(q);
            if (f.due_at(now)) out.push_back(std::move(f));
        }
    } catch (const std::exception& e) {
        return fail(Error(e.what()).wrap("query due feeds: "));
    }
    return out;
}

Status FeedRepo::remove(const std::string& id) {
    try {
        auto conn = pool_->write();
        SQLite::Statement d(*conn, "DELETE FROM feeds WHERE id = ?");
        d.bind(1, id);
        if (d.exec() == 0) return fail(kFeedNotFound);
    } catch (const std::exception& e) {
        return fail(Error(e.what()).wrap("delete feed: "));
    }
    return {};
}

Result<Feed> FeedRepo::set_enabled(const std::string& id, bool enabled) {
    try {
        auto conn = pool_->write();
        SQLite::Statement u(*conn, "UPDATE feeds SET enabled = ? WHERE id = ?");
        u.bind(1, enabled ? 1 : 0);
        u.bind(2, id);
        if (u.exec() == 0) return fail(kFeedNotFound);
    } catch (const std::exception& e) {
        return fail(Error(e.what()).wrap("update feed enabled: "));
    }
    return get(id);
}

void FeedRepo::mark_ok(const RequestContext& ctx, const std::string& id, const ParsedFeed& doc) {
    if (ctx.error()) return;
    auto conn = pool_->write();
    SQLite::Statement u(*conn,
                        "UPDATE feeds SET title = COALESCE(?, title), description = COALESCE(?, description), "
                        "last_fetched_at = ?, last_status = 'ok', last_error = NULL, consecutive_failures = 0 "
                        "WHERE id = ?");
    bind_or_null(u, 1, doc.title);
    bind_or_null(u, 2, doc.description);
    u.bind(3, now_text());
    u.bind(4, id);
    u.exec();
}

void FeedRepo::mark_failed(const RequestContext& ctx, const std::string& id, const Error& error) {
    // A fetch whose context ended leaves the feed as it was, so it stays due.
    if (ctx.error()) return;
    try {
        auto conn = pool_->write();
        SQLite::Statement u(*conn,
                            "UPDATE feeds SET last_fetched_at = ?, last_status = 'failed', last_error = ?, "
                            "consecutive_failures = consecutive_failures + 1 WHERE id = ?");
        u.bind(1, now_text());
        u.bind(2, error.text());
        u.bind(3, id);
        u.exec();
    } catch (const std::exception&) {
        // The fetch's own failure is what the caller hears about.
    }
}

Result<FetchFeedResult> FeedRepo::fetch_now(const RequestContext& ctx, const std::string& id,
                                            const document::SplitConfig& split) {
    auto feed = get(id);
    if (!feed) return fail(feed.error());

    std::shared_ptr<std::timed_mutex> turn;
    {
        std::lock_guard lock(turns_mutex_);
        auto& slot = turns_[id];
        if (!slot) slot = std::make_shared<std::timed_mutex>();
        turn = slot;
    }
    std::unique_lock held(*turn, std::defer_lock);
    while (!held.try_lock_for(std::chrono::milliseconds(50))) {
        if (auto ended = ctx.error()) return fail(ended->wrap("fetch feed: "));
    }

    auto failed = [&](const Error& e) -> Result<FetchFeedResult> {
        mark_failed(ctx, id, e);
        return fail(e);
    };
    auto page = fetcher_->fetch(ctx, feed->url);
    if (!page) return failed(page.error().wrap("fetch feed: "));
    auto doc = parse_feed(page->body);
    if (!doc) return failed(doc.error());

    FetchFeedResult result;
    for (const FeedItem& item : doc->items) {
        // A relative link names a page of the feed's site; links are stored, compared and used as
        // keys without user-info.
        const std::string link =
            item.link.empty() ? std::string() : without_credentials(http::resolve_url(page->url, item.link));
        const std::string key = item_key(item.guid, link);
        auto known = articles_->exists_by_source(id, key, link);
        if (!known) return fail(known.error());
        if (*known) {
            ++result.skipped;
            continue;
        }
        if (auto ended = ctx.error()) return fail(*ended);
        auto [content, type] = normalize_feed_content(item.content);
        ImportRequest req;
        req.knowledge_base_id = feed->knowledge_base_id;
        req.title = item.title;
        req.content = std::move(content);
        req.content_type = std::move(type);
        req.split = split;
        req.feed_id = id;
        req.source_url = link;
        req.source_guid = key;
        req.published_at = item.published_at;
        req.tags = item.tags;
        auto imported = articles_->import(req, ctx);
        if (imported.error) {
            if (imported.error->is(kDuplicateContent)) {
                ++result.skipped;
                continue;
            }
            return failed(*imported.error);
        }
        result.imported.push_back(std::move(*imported.article));
    }
    try {
        mark_ok(ctx, id, *doc);
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
    auto after = get(id);
    if (!after) return fail(after.error());
    result.feed = std::move(*after);
    return result;
}

}  // namespace qv::kb::knowledge
