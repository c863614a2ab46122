/*
 * Tests feed handling in layers. Parsing of RSS and Atom, of feed dates and of item content comes
 * first, then when a feed is due with failure backoff. `FeedRepo` is tested against a
 * `ScriptedServer` and the `KbStore` fixture for storage. `FeedScheduler` passes are last: the
 * concurrency limit, the per-fetch timeout, dropped ticks and stopping. The `Feeds` fixture gives
 * the repo the store's pool and articles plus an `HttpFetcher` routed direct, so requests reach
 * the local servers. `CountingFeedServer` measures how many fetches overlap, and `SchedulerLog`
 * collects the scheduler's log lines across threads.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fixtures/loopback_listener.hpp"
#include "fixtures/scripted_server.hpp"
#include "kb_store_fixture.hpp"
#include "knowledge/feed.hpp"
#include "knowledge/feed_scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using qv::kb::RequestContext;
using qv::kb::knowledge::Feed;
using qv::kb::knowledge::FeedRepo;
using qv::kb::knowledge::FeedScheduler;
using qv::kb::knowledge::parse_feed;
using qv::kb::knowledge::parse_feed_time;
using qv::test::Reply;
using qv::test::ScriptedServer;

// Each call gets a fresh, uncancelled token, so no test's cancellation reaches another.
RequestContext ctx() { return RequestContext::for_request(qv::CancelToken()); }

// Builds an RSS 2.0 document with the content module's namespace declared, so content:encoded
// resolves. The default head titles the feed "Feed", which later tests expect as the stored title.
std::string rss(const std::string& items, const std::string& head = "<title>Feed</title>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\" "
           "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel>" +
           head + items + "</channel></rss>";
}

// Each item carries its own guid "g<n>" and link, so it has a key for spotting duplicates.
std::string item(const std::string& n) {
    return "<item><title>Item " + n + "</title><link>http://example.com/" + n + "</link><guid>g" + n +
           "</guid><description>Body of item " + n + "</description></item>";
}

TEST(FeedParsing, RssFields) {
    // The first item checks that a repeated title keeps the last one and that trimming applies. A
    // title nested in another element is ignored. content:encoded wins over description, and its
    // CDATA is kept raw, entities included. Categories are trimmed, deduplicated and blanks
    // dropped. The second item checks decimal and hex character references.
    auto feed = parse_feed(rss(
        R"(<item><title> One </title><title>Last title</title><link> http://e.com/1 </link><guid>id-1</guid>
             <description>short</description><content:encoded><![CDATA[<p>full &amp; rich</p>]]></content:encoded>
             <pubDate>Mon, 02 Jan 2006 15:04:05 -0700</pubDate>
             <category> a </category><category>b</category><category>a</category><category> </category>
             <extra><title>nested, not mine</title></extra></item>
           <item><description>Tom &amp; Jerry &#169; &#x4e2d;</description></item>)",
        "<title> Feed title </title><description>About</description>"));
    ASSERT_TRUE(feed) << feed.error().text();
    EXPECT_EQ(feed->title, "Feed title");
    EXPECT_EQ(feed->description, "About");
    ASSERT_EQ(feed->items.size(), 2u);
    const auto& one = feed->items[0];
    EXPECT_EQ(one.title, "Last title");
    EXPECT_EQ(one.link, "http://e.com/1");
    EXPECT_EQ(one.guid, "id-1");
    EXPECT_EQ(one.content, "<p>full &amp; rich</p>");
    // 15:04:05 at -0700 becomes 22:04:05 in UTC.
    EXPECT_EQ(one.published_at, "2006-01-02T22:04:05Z");
    EXPECT_EQ(one.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(feed->items[1].content, "Tom & Jerry © 中");
    EXPECT_EQ(feed->items[1].title, "");
}

TEST(FeedParsing, AtomFields) {
    // Atom link choice prefers rel="alternate", and without it "self" beats "edit". Blank content
    // falls back to the summary, and published wins over updated. The +02:00 offset moves
    // 07:08:09.120 to 05:08:09, and the trailing zero of the fraction is dropped.
    auto feed = parse_feed(R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>Atom</title>
        <entry><title>E1</title><id> urn:1 </id><link rel="edit" href="http://e.com/edit"/>
          <link rel="alternate" href=" http://e.com/1 "/><summary>sum</summary><content>  </content>
          <updated>2024-05-06T07:08:09.120+02:00</updated><category term="x"/><category term=" "/></entry>
        <entry><title>E2</title><link rel="self" href="http://e.com/self"/><link rel="edit" href="http://e.com/e"/>
          <content>c2</content><published>2024-01-01T00:00:00Z</published><updated>2025-01-01T00:00:00Z</updated></entry>
        </feed>)");
    ASSERT_TRUE(feed) << feed.error().text();
    EXPECT_EQ(feed->title, "Atom");
    EXPECT_EQ(feed->description, "");
    ASSERT_EQ(feed->items.size(), 2u);
    EXPECT_EQ(feed->items[0].link, "http://e.com/1");
    EXPECT_EQ(feed->items[0].guid, "urn:1");
    EXPECT_EQ(feed->items[0].content, "sum");
    EXPECT_EQ(feed->items[0].published_at, "2024-05-06T05:08:09.12Z");
    EXPECT_EQ(feed->items[0].tags, (std::vector<std::string>{"x"}));
    EXPECT_EQ(feed->items[1].link, "http://e.com/self");
    EXPECT_EQ(feed->items[1].published_at, "2024-01-01T00:00:00Z");
}

// Fields come from elements of the item's own vocabulary: a module's look-alike is another element.
TEST(FeedParsing, NamespacesAndXhtmlText) {
    const std::string media = "xmlns:media=\"http://search.yahoo.com/mrss/\"";
    const std::string atom = "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:media=\"http://search.yahoo.com/mrss/\">";
    const std::string xhtml = "<div xmlns=\"http://www.w3.org/1999/xhtml\">";
    const struct {
        const char* label;
        std::string body;
        std::string title;
        std::string content;
    } cases[] = {
        {"media fields beside the item's own",
         "<rss " + media + "><channel><item><title>Harbour at dawn</title><media:title>IMG_0001.jpg</media:title>"
         "<description>Boats</description><media:description>camera</media:description></item></channel></rss>",
         "Harbour at dawn", "Boats"},
        {"another module's description", rss("<item><title>t</title><description>Boats</description>"
                                             "<x:description xmlns:x=\"urn:x\">other</x:description></item>"),
         "t", "Boats"},
        {"content:encoded still preferred", rss("<item><description>short</description>"
                                                "<content:encoded>full</content:encoded></item>"),
         "", "full"},
        {"encoded of another module", rss("<item><description>short</description>"
                                          "<o:encoded xmlns:o=\"urn:o\">not content</o:encoded></item>"),
         "", "short"},
        {"atom xhtml title and content",
         atom + "<entry><title type=\"xhtml\">" + xhtml + "Release <b>2.0</b>\n  notes</div></title>"
         "<media:title>IMG_0002.jpg</media:title><content type=\"xhtml\">" + xhtml +
         "<p>New <em>things</em></p></div></content></entry></feed>",
         "Release 2.0 notes", "<p>New <em>things</em></p>"},
        {"atom xhtml summary", atom + "<entry><title>plain</title><summary type=\"xhtml\">" + xhtml +
                                   "Just <i>this</i></div></summary></entry></feed>",
         "plain", "Just <i>this</i>"},
    };
    // Each case must yield one item whose title and content come only from the item's own
    // vocabulary.
    for (const auto& c : cases) {
        auto feed = parse_feed(c.body);
        ASSERT_TRUE(feed) << c.label << ": " << feed.error().text();
        ASSERT_EQ(feed->items.size(), 1u) << c.label;
        EXPECT_EQ(feed->items[0].title, c.title) << c.label;
        EXPECT_EQ(feed->items[0].content, c.content) << c.label;
    }
    // RSS 1.0 keeps its items beside the channel, in its own vocabulary.
    auto rdf = parse_feed("<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                          "xmlns=\"http://purl.org/rss/1.0/\"><channel><title>t</title><items/></channel>"
                          "<item><title>i</title><link>http://e.com/1</link></item></rdf:RDF>");
    ASSERT_FALSE(rdf);
    EXPECT_EQ(rdf.error().text(), "unsupported or empty feed");
}

TEST(FeedParsing, RefusalsAndDeclarations) {
    // Builds 30 nested entities, each expanding to ten copies of the previous one, for about 10^29
    // expansions. Parsing must refuse this rather than expand it.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"ha\">";
    for (int i = 1; i < 30; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><rss><channel><item><title>&l29;</title></item></channel></rss>";
    const struct {
        std::string body;
        bool parses;
    } cases[] = {
        {"<rdf:RDF xmlns:rdf=\"x\"><channel><title>t</title></channel>" + item("1") + "</rdf:RDF>", false},
        {rss(""), false},
        {"<!DOCTYPE html><html><body><p>page</p></body></html>", false},
        {rss("<item><title>a&nbsp;b</title></item>"), false},
        {"<!DOCTYPE r [<!ENTITY e \"inner\">]>" + rss("<item><title>&e;</title></item>").substr(38), false},
        {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><rss><channel><item><title>&e;</title></item></channel></rss>", false},
        {"<!DOCTYPE r [<!ENTITY e \"x\">]><rss><channel><item><title>t</title><link a=\"&e;\">l</link></item></channel></rss>", false},
        {laughs, false},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel>" + item("1") + "</channel></rss>", false},
        {"<?xml version=\"1.0\" encoding=\"GBK\"?><rss><channel><item><title>你好</title></item></channel></rss>", true},
        {"<?xml version='1.0' encoding='gb2312'?><rss><channel>" + item("1") + "</channel></rss>", true},
        {"<!DOCTYPE rss><rss><channel>" + item("1") + "</channel></rss>", true},
        {"<rss><channel>" + item("1"), false},
    };
    for (const auto& c : cases) {
        // Every case, refused or not, must finish within a second, which guards against expansion
        // or backtracking blow-ups.
        const auto start = std::chrono::steady_clock::now();
        auto feed = parse_feed(c.body);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.body.substr(0, 60);
        EXPECT_EQ(bool(feed), c.parses) << c.body.substr(0, 90);
        if (!feed) {
            EXPECT_EQ(feed.error().text(), "unsupported or empty feed");
        }
    }
    EXPECT_EQ(parse_feed(cases[9].body)->items[0].title, "你好");
}

// RFC 1123 dates need a two-digit day and seconds. Named zones are case-insensitive, and PST is
// read as zero offset. RFC 3339 dates keep up to nine fraction digits after conversion to UTC. A
// day past the month's end, a leap day in a non-leap year, a space instead of T, and empty or free
// text all give nothing.
TEST(FeedParsing, Dates) {
    const struct {
        const char* text;
        std::optional<std::string> utc;
    } cases[] = {
        {"Mon, 02 Jan 2006 15:04:05 +0800", "2006-01-02T07:04:05Z"},
        {" Tue, 31 Dec 2024 23:59:59 -0130 ", "2025-01-01T01:29:59Z"},
        {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02T15:04:05Z"},
        {"mon, 02 jan 2006 15:04:05 UTC", "2006-01-02T15:04:05Z"},
        {"Mon, 02 Jan 2006 15:04:05 PST", "2006-01-02T15:04:05Z"},
        {"Mon, 2 Jan 2006 15:04:05 GMT", std::nullopt},
        {"Mon, 30 Feb 2006 15:04:05 GMT", std::nullopt},
        {"Mon, 02 Jan 2006 15:04 GMT", std::nullopt},
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
        {"2024-02-29T12:00:00.123456789-05:00", "2024-02-29T17:00:00.123456789Z"},
        {"2023-02-29T12:00:00Z", std::nullopt},
        {"2024-01-01 12:00:00Z", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_feed_time(c.text), c.utc) << c.text;
}

TEST(FeedDue, IntervalsBackOffUpTo64Times) {
    // Fifty years after the epoch is well past any fetch, so a never-fetched feed is due there.
    const auto at = qv::kb::knowledge::SystemTime(std::chrono::hours(24 * 365 * 50));
    Feed f;
    EXPECT_TRUE(f.due_at(at));  // never fetched
    f.last_fetched_at = "2020-01-01T00:00:00.000000Z";
    // The same instant as `last_fetched_at`, as seconds since the epoch.
    const auto last = qv::kb::knowledge::SystemTime(std::chrono::seconds(1577836800));
    const struct {
        std::int64_t interval;
        std::int64_t failures;
        std::chrono::minutes wait;
    } cases[] = {{60, 0, 60min}, {60, 1, 2h}, {60, 2, 4h}, {60, 3, 8h}, {60, 5, 32h},
                 {60, 6, 64h},   {60, 9, 64h}, {0, 0, 60min}, {-5, 1, 2h}, {10, 3, 80min}};
    for (const auto& c : cases) {
        f.interval_minutes = c.interval;
        f.consecutive_failures = c.failures;
        // One second short of the wait is not due, while exactly the wait is due.
        EXPECT_FALSE(f.due_at(last + c.wait - 1s)) << c.interval << "/" << c.failures;
        EXPECT_TRUE(f.due_at(last + c.wait)) << c.interval << "/" << c.failures;
    }
}

TEST(FeedContent, Normalisation) {
    using qv::kb::knowledge::normalize_feed_content;
    // Blank content becomes a placeholder text. Text with angle brackets is trimmed and wrapped as
    // an HTML document. Anything else is trimmed plain text.
    EXPECT_EQ(normalize_feed_content("  "), std::make_pair(std::string("empty feed item"), std::string("text")));
    EXPECT_EQ(normalize_feed_content(" a > b < c "),
              std::make_pair(std::string("<html><body>a > b < c</body></html>"), std::string("html")));
    EXPECT_EQ(normalize_feed_content(" plain "), std::make_pair(std::string("plain"), std::string("text")));
}

class Feeds : public ::testing::Test {
protected:
    Feeds() {
        qv::kb::knowledge::FetcherOptions o;
        // Direct routing keeps environment proxies away from the loopback test servers.
        o.proxy = qv::http::ProxyProfile::direct();
        repo = std::make_shared<FeedRepo>(store.pool, store.articles,
                                          std::make_shared<qv::kb::knowledge::HttpFetcher>(o));
    }
    // Throws on failure, so a broken setup aborts the test with the repo's message instead of
    // continuing with an empty feed.
    Feed subscribe(const std::string& path, std::int64_t interval = 0, const std::string& title = "") {
        auto f = repo->create(store.base_id, server.url(path), title, "", interval);
        if (!f) throw std::runtime_error(f.error().text());
        return *f;
    }
    qv::test::KbStore store;
    ScriptedServer server;
    std::shared_ptr<FeedRepo> repo;
};

TEST_F(Feeds, CreateListDeleteAndPause) {
    // An interval of 0 is stored as 60, the title is trimmed, and the created record serialises
    // the same as a later `get`.
    const Feed f = subscribe("/feed", 0, "  Mine  ");
    EXPECT_EQ(f.interval_minutes, 60);
    EXPECT_EQ(f.title, "Mine");
    EXPECT_TRUE(f.enabled);
    EXPECT_EQ(qv::json::write(f), qv::json::write(*repo->get(f.id)));
    // Create checks the knowledge base id before the URL scheme. A second subscription to the same
    // URL is `kFeedExists`, and an unknown base fails at the insert.
    EXPECT_EQ(repo->create("", server.url("/x"), "", "", 1).error().text(), "knowledge_base_id is required");
    EXPECT_EQ(repo->create(store.base_id, "ftp://x/y", "", "", 1).error().text(), "url must be http or https");
    EXPECT_TRUE(repo->create(store.base_id, server.url("/feed"), "", "", 1).error().is(qv::kb::knowledge::kFeedExists));
    EXPECT_TRUE(repo->create("kb_none", server.url("/feed"), "", "", 1).error().text().starts_with("insert feed: "));

    subscribe("/second");
    // A one-row page still reports a total of 2, and the row it shows is the feed created later.
    auto page = repo->list(store.base_id, 1, 0);
    EXPECT_EQ(page->total, 2);
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows[0].url, server.url("/second"));

    auto paused = repo->set_enabled(f.id, false);
    EXPECT_FALSE(paused->enabled);
    EXPECT_TRUE(repo->set_enabled(f.id, false));  // writing the same value is still a match
    // The paused feed is left out, so only "/second" is due.
    EXPECT_EQ(repo->list_due(std::chrono::system_clock::now())->size(), 1u);
    EXPECT_TRUE(repo->set_enabled("feed_none", true).error().is(qv::kb::knowledge::kFeedNotFound));
    EXPECT_TRUE(repo->remove(f.id));
    EXPECT_TRUE(repo->remove(f.id).error().is(qv::kb::knowledge::kFeedNotFound));
    EXPECT_TRUE(repo->get(f.id).error().is(qv::kb::knowledge::kFeedNotFound));
}

TEST_F(Feeds, FetchImportsNewItemsAndMarksTheOutcome) {
    // Five items: two keyed, two keyless ones with identical content, and one whose link carries
    // credentials.
    server.route("/feed", Reply(200).header("Content-Type", "application/rss+xml").body(rss(
        item("1") + item("2") +
        "<item><title>no key</title><description>same</description></item>"
        "<item><title>no key either</title><description>same</description></item>"
        "<item><link>http://user:pw@example.com/3</link><description>three</description></item>")));
    const Feed f = subscribe("/feed", 0, "Own title");
    auto first = repo->fetch_now(ctx(), f.id, {});
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->imported.size(), 4u);
    // The feed's own title "Feed" replaces "Own title" on a successful fetch.
    EXPECT_EQ(first->skipped, 1);  // the second keyless item duplicates the first's content
    EXPECT_EQ(first->feed.title, "Feed");
    EXPECT_EQ(first->feed.last_status, "ok");
    EXPECT_EQ(first->imported[0].source_guid, "g1");
    EXPECT_EQ(first->imported[0].feed_id, f.id);
    // Credentials are stripped from the stored source URL.
    EXPECT_EQ(first->imported[3].source_url, "http://example.com/3");

    auto second = repo->fetch_now(ctx(), f.id, {});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->imported.empty());
    // On the second fetch all five items are skipped as already seen. The JSON still writes an
    // explicit empty "imported" array.
    EXPECT_EQ(second->skipped, 5);
    EXPECT_NE(qv::json::write(*second).find(R"("imported":[],)"), std::string::npos);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM articles"), 4);

    // A paused feed is still fetched on demand; a failure is stored with its full text and counted.
    server.route("/gone", Reply(404).body("no"));
    const Feed gone = subscribe("/gone");
    repo->set_enabled(gone.id, false);
    auto failed = repo->fetch_now(ctx(), gone.id, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "fetch feed: fetch url: status 404");
    auto after = repo->get(gone.id);
    EXPECT_EQ(after->last_status, "failed");
    EXPECT_EQ(after->last_error, "fetch feed: fetch url: status 404");
    // Each failed fetch counts one failure and sets `last_fetched_at`, which feeds the backoff in
    // `due_at`.
    EXPECT_EQ(after->consecutive_failures, 1);
    ASSERT_TRUE(after->last_fetched_at);
    repo->fetch_now(ctx(), gone.id, {});
    EXPECT_EQ(repo->get(gone.id)->consecutive_failures, 2);

    server.route("/page", Reply(200).header("Content-Type", "text/html").body("<html><body>x</body></html>"));
    // An HTML page is reported as an unsupported feed.
    EXPECT_EQ(repo->fetch_now(ctx(), subscribe("/page").id, {}).error().text(), "unsupported or empty feed");
    EXPECT_TRUE(repo->fetch_now(ctx(), "feed_none", {}).error().is(qv::kb::knowledge::kFeedNotFound));
}

TEST_F(Feeds, AnEndedContextWritesNoMark) {
    server.route("/slow", Reply::stall_before_head());
    const Feed f = subscribe("/slow");
    // The server stalls before sending headers, so the 200ms timeout ends the fetch.
    auto cut = repo->fetch_now(ctx().with_timeout(200ms), f.id, {});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "fetch feed: fetch url: request timeout");
    auto after = repo->get(f.id);
    // An ended context records no attempt: no fetch time and no failure, so the feed stays due.
    EXPECT_FALSE(after->last_fetched_at);
    EXPECT_EQ(after->consecutive_failures, 0);
    EXPECT_EQ(repo->list_due(std::chrono::system_clock::now())->size(), 1u);
    // Releases the stalled connection so the server can shut down.
    server.release();
}

TEST_F(Feeds, FetchesOfOneFeedAtOnceStoreAnItemOnce) {
    // The 150ms pause makes the three fetches overlap, yet each of the two items is imported
    // exactly once among them.
    server.route("/feed", Reply(200).pause(150ms).body(rss(item("1") + item("2"))));
    const Feed f = subscribe("/feed");
    std::vector<std::thread> threads;
    std::atomic<int> imported{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            if (auto r = repo->fetch_now(ctx(), f.id, {})) imported += static_cast<int>(r->imported.size());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(imported, 2);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM articles"), 2);
}

// Serves the same feed on every connection after a delay, counting connections in flight.
class CountingFeedServer : public qv::test::LoopbackListener {
public:
    explicit CountingFeedServer(std::chrono::milliseconds delay) : delay_(delay) { start(); }
    ~CountingFeedServer() override { stop(); }
    std::string url(const std::string& path) const { return "http://" + address() + path; }
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    std::atomic<bool> stall_slow{false};

private:
    // Runs once per connection. It counts the fetch in flight, raises `most`, and waits. It then
    // replies with an item named after the request path: "GET /f3 HTTP/1.1" gives "/f3", so the
    // item is "x/f3".
    void serve(int fd) override {
        std::string request;
        if (!read_until(fd, request, "\r\n\r\n", 5s)) return;
        const int now = ++in_flight;
        // `compare_exchange_weak` reloads `m` on failure. The loop ends once `m` is already at
        // least `now` or the store succeeds, so concurrent raises keep the true peak.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        // Only "/slow", and only while `stall_slow` is set, waits 10s, far past the scheduler's 4s
        // cut.
        const bool slow = stall_slow && request.find("GET /slow") == 0;
        sleep_or_stop(slow ? 10s : delay_);
        const std::string body = rss(item("x" + request.substr(4, request.find(' ', 4) - 4)));
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
        --in_flight;
    }
    std::chrono::milliseconds delay_;
};

struct SchedulerLog {
    // The log function is called from the scheduler's fetch threads, so every access to `lines`
    // takes the mutex.
    std::mutex mutex;
    std::vector<std::string> lines;
    FeedScheduler::LogFn fn() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST_F(Feeds, APassRunsAtMostFourFetchesAndCutsASlowOne) {
    // Fetches long enough to overlap and a cut far above them, so a slow machine neither misses
    // the four at once nor cuts an ordinary fetch.
    CountingFeedServer feeds(400ms);
    feeds.stall_slow = true;
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(repo->create(store.base_id, feeds.url("/f" + std::to_string(i)), "", "", 0));
    // The slow feed's URL carries credentials. The expected log line below shows them removed.
    auto slow = repo->create(store.base_id, "http://u:secret@" + feeds.address() + "/slow", "", "", 0);
    SchedulerLog log;
    FeedScheduler scheduler(repo, {FeedScheduler::with_timeout(4s), FeedScheduler::with_log(log.fn())});
    // `run_once` returns the successful fetch count, 9 of 10. At most four fetches overlap, and it
    // logs only the failed fetch.
    const int ok = scheduler.run_once(ctx());
    EXPECT_EQ(ok, 9);
    EXPECT_EQ(feeds.most, 4);
    const auto lines = log.copy();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[kb] feed scheduler fetch " + slow->id + " (http://" + feeds.address() +
                            "/slow): fetch feed: fetch url: request timeout");
    // The cut fetch left its feed due, so the next pass tries it alone; then nothing is due and
    // a pass logs nothing.
    feeds.stall_slow = false;
    // Only the cut feed is still due. Next, nothing is due.
    EXPECT_EQ(scheduler.run_once(ctx()), 1);
    EXPECT_EQ(scheduler.run_once(ctx()), 0);
    EXPECT_EQ(log.copy().size(), 1u);
}

TEST_F(Feeds, TicksDropWhatALongPassMissesAndStopEndsTheRun) {
    server.route("/feed", Reply(200).pause(350ms).body(rss(item("1"))));
    subscribe("/feed");
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> passes;
    // Far ahead, so the feed is due on every pass.
    auto clock = [&] {
        std::lock_guard lock(mutex);
        passes.push_back(std::chrono::steady_clock::now());
        return std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    };
    SchedulerLog log;
    FeedScheduler scheduler(repo, {FeedScheduler::with_tick(100ms), FeedScheduler::with_clock(clock),
                                   FeedScheduler::with_log(log.fn())});
    qv::CancelToken root;
    const auto start = std::chrono::steady_clock::now();
    std::thread runner([&] { scheduler.run(RequestContext::for_request(root)); });
    ASSERT_TRUE(server.wait_request(0, 5s));
    // Once the first slow fetch is under way, later fetches are answered at once.
    server.route("/feed", Reply(200).body(rss(item("1"))));
    // Waiting on the passes rather than a fixed time keeps this true on a slow machine.
    const auto deadline = start + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            if (passes.size() >= 4) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto stopped = std::chrono::steady_clock::now();
    root.cancel();
    runner.join();
    const auto ended = std::chrono::steady_clock::now();

    std::lock_guard lock(mutex);
    ASSERT_GE(passes.size(), 4u);
    // The first pass starts after the first 100ms tick, not at start-up. The second pass waits out
    // the 350ms fetch.
    EXPECT_GE(passes[0] - start, 95ms);  // no pass at start
    EXPECT_GE(passes[1] - passes[0], 340ms);
    // The long pass is followed at once by one pass, and the next keeps to the ticks: the three
    // ticks it missed give no burst of passes. Half a tick after that pass holds at most the next
    // tick's, wherever the ticker's phase lies (a loaded machine starts it late).
    const auto soon_after = std::count_if(passes.begin() + 1, passes.end(),
                                          [&](auto t) { return t - passes[1] < 50ms; });
    EXPECT_LE(soon_after, 2) << "missed ticks were made up one by one";
    // Cancelling the root token ends the run promptly.
    EXPECT_LT(ended - stopped, 3s);
    const auto lines = log.copy();
    EXPECT_EQ(lines.front(), "[kb] feed scheduler started (tick=100ms, concurrency=4)");
    EXPECT_EQ(lines.back(), "[kb] feed scheduler stopped");
}

TEST_F(Feeds, StoppingMidPassEndsTheRunningFetchesAndThenTheRun) {
    // The fetch stalls until cancelled, so stopping has to end a fetch in progress.
    server.route("/feed", Reply::stall_before_head());
    const Feed f = subscribe("/feed");
    SchedulerLog log;
    FeedScheduler scheduler(repo, {FeedScheduler::with_tick(50ms), FeedScheduler::with_log(log.fn())});
    qv::CancelToken root;
    std::thread runner([&] { scheduler.run(RequestContext::for_request(root)); });
    ASSERT_TRUE(server.wait_request(0, 5s));
    const auto stop = std::chrono::steady_clock::now();
    root.cancel();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
    const auto lines = log.copy();
    // The log holds the start line, the cancelled fetch, and the stop line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[kb] feed scheduler fetch " + f.id + " (" + server.url("/feed") +
                            "): fetch feed: fetch url: request canceled");
    EXPECT_EQ(lines[2], "[kb] feed scheduler stopped");
    // A cancelled fetch counts no failure.
    EXPECT_EQ(repo->get(f.id)->consecutive_failures, 0);
    server.release();
}

TEST(FeedScheduler, DurationTexts) {
    using qv::kb::knowledge::duration_text;
    // Lower units are shown as zero once a larger one is present. Below a second, milliseconds are
    // used, and fractional seconds keep a decimal. 3725s is 1h, 2m and 5s.
    EXPECT_EQ(duration_text(60s), "1m0s");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    EXPECT_EQ(duration_text(250ms), "250ms");
    EXPECT_EQ(duration_text(2h), "2h0m0s");
    EXPECT_EQ(duration_text(3725s), "1h2m5s");
}

}  // namespace
