#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "document/splitter.hpp"
#include "errors/error.hpp"
#include "knowledge/feed_parse.hpp"
#include "knowledge/http_fetcher.hpp"
#include "knowledge/store.hpp"
#include "util/request_context.hpp"

// RSS and Atom subscriptions of a knowledge base: the records, which are due, and one fetch that
// turns every new item into an article.
namespace qv::kb::knowledge {

extern const Error kFeedNotFound;  // "feed not found"
extern const Error kFeedExists;    // "feed already subscribed": the base holds that address already

// An http or https address without its user name and password; any other text as it stands.
std::string without_credentials(const std::string& text);
// The key an item is known by within its feed: its GUID, else its (resolved) link; without
// credentials either way.
std::string item_key(const std::string& guid, const std::string& link);

struct Feed {
    std::string id;
    std::string knowledge_base_id;
    std::string url;
    std::string title;
    std::string description;
    std::int64_t interval_minutes = 60;
    std::optional<std::string> last_fetched_at;
    std::string last_status;
    std::string last_error;
    std::int64_t consecutive_failures = 0;
    bool enabled = true;
    std::string created_at;

    // Never fetched, or the interval (doubled per failure, at most 64 times) has passed.
    bool due_at(SystemTime now) const;
};

struct FetchFeedResult {
    Feed feed;
    std::vector<Article> imported;
    std::int64_t skipped = 0;
};

class FeedRepo {
public:
    FeedRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<ArticleRepo> articles,
             std::shared_ptr<HttpFetcher> fetcher)
        : pool_(std::move(pool)), articles_(std::move(articles)), fetcher_(std::move(fetcher)) {}

    // `kFeedExists` when the base has a feed of that address.
    Result<Feed> create(const std::string& kb_id, const std::string& url, const std::string& title,
                        const std::string& description, std::int64_t interval_minutes);
    Result<Feed> get(const std::string& id);
    Result<Listed<Feed>> list(const std::string& kb_id, int limit, std::int64_t offset);
    Result<std::vector<Feed>> list_due(SystemTime now);
    Status remove(const std::string& id);
    Result<Feed> set_enabled(const std::string& id, bool enabled);
    // Fetches even a paused feed. The download, the marks and the imports stop with `ctx`; a mark
    // is not written once it has ended. Fetches of one feed take turns, so an item that a fetch on
    // demand and a scheduled one both find new is stored once.
    Result<FetchFeedResult> fetch_now(const RequestContext& ctx, const std::string& id,
                                      const document::SplitConfig& split);

private:
    class TurnLock;
    void mark_ok(const RequestContext& ctx, const std::string& id, const ParsedFeed& doc);
    void mark_failed(const RequestContext& ctx, const std::string& id, const Error& error);

    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<ArticleRepo> articles_;
    std::shared_ptr<HttpFetcher> fetcher_;
    std::mutex turns_mutex_;
    std::map<std::string, std::shared_ptr<std::timed_mutex>> turns_;
};

}  // namespace qv::kb::knowledge

template <>
struct qv::json::Record<qv::kb::knowledge::Feed> {
    using T = qv::kb::knowledge::Feed;
    static constexpr std::string_view name = "Feed";
    static inline const auto fields = std::tuple{
        required("id", &T::id),
        required("knowledge_base_id", &T::knowledge_base_id),
        required("url", &T::url),
        defaulted("title", &T::title).when_not_empty(),
        defaulted("description", &T::description).when_not_empty(),
        required("interval_minutes", &T::interval_minutes),
        optional("last_fetched_at", &T::last_fetched_at).when_present(),
        defaulted("last_status", &T::last_status).when_not_empty(),
        defaulted("last_error", &T::last_error).when_not_empty(),
        required("consecutive_failures", &T::consecutive_failures),
        required("enabled", &T::enabled),
        required("created_at", &T::created_at),
    };
};

template <>
struct qv::json::Record<qv::kb::knowledge::FetchFeedResult> {
    using T = qv::kb::knowledge::FetchFeedResult;
    static constexpr std::string_view name = "FetchFeedResult";
    static inline const auto fields = std::tuple{
        required("feed", &T::feed),
        required("imported", &T::imported),
        required("skipped", &T::skipped),
    };
};
