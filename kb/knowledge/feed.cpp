/*
 * Stores RSS and Atom subscriptions in the feeds table and imports each new item of a feed as an
 * article. Rows are read through a fixed column list that scan_feed decodes. due_at and list_due
 * pick the enabled feeds a scheduled pass should fetch, backing off by the failure count.
 * fetch_now serialises fetches per feed id, downloads and parses the document, and skips items
 * already known or duplicated. It imports the rest through ArticleRepo and records the outcome
 * with mark_ok or mark_failed, whose counters feed back into due_at.
 */
#include "knowledge/feed.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "crypto/random.hpp"
#include "http/url.hpp"
#include "text/whitespace.hpp"
#include "util/time_text.hpp"

namespace qv::kb::knowledge {

const Error kFeedNotFound = Error::sentinel("feed not found");
const Error kFeedExists = Error::sentinel("feed already subscribed");

namespace {

// The order of these columns matches the indices read in scan_feed, and every feed SELECT uses
// this list.
constexpr const char* kFeedColumns =
    "id, knowledge_base_id, url, title, description, interval_minutes, last_fetched_at, last_status, last_error, "
    "consecutive_failures, enabled, created_at";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// ---- rows ---------------------------------------------------------------------------------------

std::string column_text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// An empty string is stored as NULL. In mark_ok this lets COALESCE keep the stored title or
// description when the parsed feed has none.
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
    // A NULL fetch time leaves last_fetched_at unset, which makes the feed due at once.
    if (!q.getColumn(6).isNull()) f.last_fetched_at = rfc3339_text(q.getColumn(6).getString());
    f.last_status = column_text(q.getColumn(7));
    f.last_error = column_text(q.getColumn(8));
    f.consecutive_failures = q.getColumn(9).getInt64();
    // Only the value 1 reads as enabled.
    f.enabled = q.getColumn(10).getInt64() == 1;
    f.created_at = rfc3339_text(column_text(q.getColumn(11)));
    return f;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

bool Feed::due_at(SystemTime now) const {
    if (!last_fetched_at) return true;
    const auto last = time_point_of(*last_fetched_at);
    // A stored fetch time that does not parse as RFC 3339 is treated as if the feed had never been
    // fetched.
    if (!last) return true;
    const std::int64_t base = interval_minutes > 0 ? interval_minutes : 60;
    // Example: an interval of 30 with 3 consecutive failures waits 30 × 8 = 240 minutes. From 6
    // failures on the factor stays 64. A non-positive interval counts as 60.
    const std::int64_t factor = consecutive_failures > 0 ? (std::int64_t{1} << std::min<std::int64_t>(consecutive_failures, 6)) : 1;
    return now >= *last + std::chrono::minutes(base * factor);
}

// ---- item keys -------------------------------------------------------------------------------

std::string without_credentials(const std::string& text) {
    auto url = http::parse_url(text);
    // Text that is not an http or https address, such as a GUID that is not a URL, is returned
    // untouched.
    if (!url || (url->scheme != "http" && url->scheme != "https")) return text;
    return http::without_user_info(text);
}

std::string item_key(const std::string& guid, const std::string& link) {
    // The link arrives from fetch_now already resolved and stripped, so only a GUID needs
    // stripping here.
    return guid.empty() ? link : without_credentials(guid);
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
    // A non-positive interval is stored as 60 minutes, the same default that due_at applies.
    f.interval_minutes = interval_minutes > 0 ? interval_minutes : 60;
    f.enabled = true;
    // The raw timestamp text is what gets stored, while the returned record carries its RFC 3339
    // form.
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
        // A missing row maps to kFeedNotFound, so callers can tell it apart from a database
        // failure.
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
        // The total is counted in its own statement and connection. Rows inserted or deleted
        // between the two queries can make it differ from what the page shows.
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
        // A non-positive limit becomes a page of 10, and the offset is passed unchanged.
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
        // Whether a feed is due depends on the backoff computed in due_at. Every enabled feed is
        // therefore read and filtered here rather than in SQL.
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
        // exec returns the number of affected rows, so zero means the id does not exist.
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
    // The row is read back so the caller gets the stored state.
    return get(id);
}

void FeedRepo::mark_ok(const RequestContext& ctx, const std::string& id, const ParsedFeed& doc) {
    // A fetch whose context has ended writes no success mark. Unlike mark_failed, this method does
    // not catch database exceptions; fetch_now catches them.
    if (ctx.error()) return;
    auto conn = pool_->write();
    // Success clears the error and resets consecutive_failures, so due_at returns to the plain
    // interval.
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
        // Each failure raises consecutive_failures, which doubles the wait in due_at up to 64
        // times.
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

    // Each feed id gets its own timed_mutex, created on first use, and the shared_ptr keeps it
    // alive for this fetch. Only the map access holds turns_mutex_, so fetches of different feeds
    // run in parallel.
    std::shared_ptr<std::timed_mutex> turn;
    {
        std::lock_guard lock(turns_mutex_);
        auto& slot = turns_[id];
        if (!slot) slot = std::make_shared<std::timed_mutex>();
        turn = slot;
    }
    std::unique_lock held(*turn, std::defer_lock);
    // Waiting in 50 ms slices lets a fetch give up when its context ends while another fetch of
    // the same feed holds the turn.
    while (!held.try_lock_for(std::chrono::milliseconds(50))) {
        if (auto ended = ctx.error()) return fail(ended->wrap("fetch feed: "));
    }

    // Download, parse and import failures go through this lambda, which records the failure before
    // returning it. Errors from the existence check, and a context that has ended, return without
    // a mark.
    auto failed = [&](const Error& e) -> Result<FetchFeedResult> {
        mark_failed(ctx, id, e);
        return fail(e);
    };
    auto page = fetcher_->fetch(ctx, feed->url);
    if (!page) return failed(page.error().wrap("fetch feed: "));
    // A parse error is returned without the "fetch feed: " prefix.
    auto doc = parse_feed(page->body);
    if (!doc) return failed(doc.error());

    FetchFeedResult result;
    for (const FeedItem& item : doc->items) {
        // A relative link names a page of the feed's site; links are stored, compared and used as
        // keys without user-info.
        const std::string link =
            item.link.empty() ? std::string() : without_credentials(http::resolve_url(page->url, item.link));
        const std::string key = item_key(item.guid, link);
        // Items already known within this feed, by key or by link, are counted as skipped. The
        // check runs while the turn is held, so two fetches of the feed cannot both find the same
        // item new.
        auto known = articles_->exists_by_source(id, key, link);
        if (!known) return fail(known.error());
        if (*known) {
            ++result.skipped;
            continue;
        }
        // Cancellation is checked before each import, not during one, and the ended error is
        // returned without a mark.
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
            // Content that duplicates an existing article is counted as skipped rather than
            // failing the fetch.
            if (imported.error->is(kDuplicateContent)) {
                ++result.skipped;
                continue;
            }
            // Any other import error stops the loop and marks the feed failed. Articles imported
            // earlier in this pass are not returned.
            return failed(*imported.error);
        }
        result.imported.push_back(std::move(*imported.article));
    }
    try {
        // The success mark is written only after every item has been handled. A database error
        // from it is returned without a failure mark.
        mark_ok(ctx, id, *doc);
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
    // The feed is read again so the result shows the updated status, title and fetch time.
    auto after = get(id);
    if (!after) return fail(after.error());
    result.feed = std::move(*after);
    return result;
}

}  // namespace qv::kb::knowledge
