/*
 * Tests for fetching a web page and turning it into an article: URL normalisation, charset
 * decoding, the HTTP fetcher's headers, redirects, size limit and cancellation, HTML text
 * extraction and lookups, the source header, and imports into a store. A ScriptedServer answers
 * each fetch with scripted replies and records the requests it got. The fetcher() helper builds a
 * direct-connection HttpFetcher, and fetch_error folds a fetch's result into one string. The
 * UrlImport fixture wires a test store's articles, such a fetcher and the site extractor hosts
 * into an HttpImportRepo, so every import reaches the local server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "document/html_rewrite.hpp"
#include "fixtures/scripted_server.hpp"
#include "kb_store_fixture.hpp"
#include "knowledge/http_fetcher.hpp"
#include "knowledge/http_import.hpp"

namespace {

using namespace std::chrono_literals;
using qv::kb::RequestContext;
using qv::kb::knowledge::decode_page;
using qv::kb::knowledge::FetcherOptions;
using qv::kb::knowledge::HtmlDocument;
using qv::kb::knowledge::HttpFetcher;
using qv::test::Reply;
using qv::test::ScriptedServer;

// A context with a fresh token that nothing cancels; tests that need a deadline derive one from it
// with with_timeout.
RequestContext ctx() { return RequestContext::for_request(qv::CancelToken()); }

// The proxy is forced direct whatever `o` says, so every request goes straight to the local
// scripted server; all other options come from the caller.
HttpFetcher fetcher(FetcherOptions o = {}) {
    o.proxy = qv::http::ProxyProfile::direct();
    return HttpFetcher(o);
}

// Success and failure fold into one string, so a test checks either with a single EXPECT_EQ.
// Success gives "fetched " plus the final URL after redirects, and failure gives the error text.
std::string fetch_error(const HttpFetcher& f, const std::string& url, const RequestContext& c = ctx()) {
    auto page = f.fetch(c, url);
    return page ? "fetched " + page->url : page.error().text();
}

TEST(WebUrl, Normalisation) {
    using qv::kb::knowledge::normalize_web_url;
    // Surrounding spaces are trimmed and the scheme is lowercased; the query is kept as it is.
    EXPECT_EQ(*normalize_web_url("  HTTPS://example.com/a?b=1  "), "https://example.com/a?b=1");
    EXPECT_EQ(*normalize_web_url("http://example.com"), "http://example.com/");
    // A URL without a scheme, an empty one and a file URL are all "invalid url". Only ftp, which
    // has a host, gets the scheme message.
    EXPECT_EQ(normalize_web_url("example.com/a").error().text(), "invalid url");
    EXPECT_EQ(normalize_web_url("").error().text(), "invalid url");
    EXPECT_EQ(normalize_web_url("ftp://example.com/a").error().text(), "url must be http or https");
    EXPECT_EQ(normalize_web_url("file:///etc/passwd").error().text(), "invalid url");
}

TEST(PageDecoding, SniffsTheCharset) {
    const std::string gbk_hello = "\xC4\xE3\xBA\xC3";  // 你好
    // The non-ASCII character comes after 1500 plain bytes. The late_latin case expects its single
    // byte 0xE9 to come out as é even under text/html with no charset given.
    const std::string late_utf8 = std::string(1500, 'a') + "é";
    const std::string late_latin = std::string(1500, 'a') + "\xE9";
    const struct {
        std::string bytes;
        std::string type;
        std::string text;
    } cases[] = {
        {gbk_hello, "text/html; charset=GBK", "你好"},
        {gbk_hello, "text/html; charset=\"gb2312\"", "你好"},
        {"<meta charset=\"gb18030\">" + gbk_hello, "text/html", "<meta charset=\"gb18030\">你好"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">" + gbk_hello, "", "你好"},
        {"<?xml version=\"1.0\" encoding=\"GBK\"?><a>" + gbk_hello, "application/xml", "你好"},
        {"caf\xE9", "text/plain; charset=iso-8859-1", "café"},
        {"\xEF\xBB\xBF" "bom é", "text/plain; charset=gbk", "bom é"},
        {late_utf8, "", late_utf8},
        {late_latin, "text/html", std::string(1500, 'a') + "é"},
        {"\x93quoted\x94", "", "\u201cquoted\u201d"},
        {"", "text/html; charset=gbk", ""},
    };
    for (const auto& c : cases) {
        const std::string out = decode_page(c.bytes, c.type);
        // Only the end of the output is compared, so whatever comes before the expected text
        // cannot fail a case.
        EXPECT_TRUE(out.ends_with(c.text)) << c.type << " -> " << out.substr(0, 80);
    }
}

TEST(HttpFetcher, SendsBrowserHeadersAndDecodesTheBody) {
    ScriptedServer server;
    // The body is GBK as declared in the header. The fetcher returns it decoded to UTF-8, while
    // content_type keeps the header exactly as sent.
    server.add(Reply(200).header("Content-Type", "text/html; charset=gbk").body("\xC4\xE3\xBA\xC3"));
    auto page = fetcher().fetch(ctx(), server.url("/p"));
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->body, "你好");
    EXPECT_EQ(page->content_type, "text/html; charset=gbk");
    EXPECT_EQ(page->url, server.url("/p"));
    // at(0) throws if the server recorded no request, so the test fails instead of reading past
    // the end.
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.header("User-Agent"),
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/134.0.0.0 Safari/537.36");
    EXPECT_EQ(req.header("Accept"), "text/html,application/xhtml+xml,application/xml,text/xml,text/plain;q=0.9,*/*;q=0.8");
    EXPECT_EQ(req.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.7");
}

TEST(HttpFetcher, RedirectRules) {
    ScriptedServer server;
    // This builds a chain in which /rN redirects to /rN+1 up to /r11. From /r0 that is 11
    // redirects. /ten enters at /r2, which makes 1 + 9 = 10 redirects, exactly the allowed count,
    // so it ends at /r11.
    for (int i = 0; i < 11; ++i) {
        server.route("/r" + std::to_string(i), Reply(302).header("Location", "/r" + std::to_string(i + 1)));
    }
    server.route("/r11", Reply(200).body("end"));
    server.route("/ten", Reply(302).header("Location", "/r2"));
    server.route("/file", Reply(302).header("Location", "file:///etc/passwd"));
    server.route("/ftp", Reply(302).header("Location", "ftp://127.0.0.1/x"));
    const HttpFetcher f = fetcher();
    EXPECT_EQ(fetch_error(f, server.url("/ten")), "fetched " + server.url("/r11"));
    EXPECT_EQ(fetch_error(f, server.url("/r0")), "fetch url: stopped after 10 redirects");
    EXPECT_EQ(fetch_error(f, server.url("/file")), "fetch url: redirect to a protocol other than http or https refused");
    EXPECT_EQ(fetch_error(f, server.url("/ftp")), "fetch url: redirect to a protocol other than http or https refused");

    // A public address may not send the fetch into the loopback network.
    ScriptedServer inner;
    inner.route("/secret", Reply(200).body("secret"));
    server.route("/out", Reply(302).header("Location", inner.url("/secret")));
    FetcherOptions o;
    const std::uint16_t public_port = server.port();
    o.address_class = [public_port](std::string_view ip, std::uint16_t port) {
        return port == public_port ? qv::http::AddressClass::public_address : qv::http::classify_address(ip);
    };
    EXPECT_EQ(fetch_error(fetcher(o), server.url("/out")),
              "fetch url: redirect from a public to a loopback, private or link-local address refused");
    // The refusal comes before any request reaches the inner server.
    EXPECT_TRUE(inner.requests().empty());
    // Under the default classification both ends are loopback, so the same redirect is followed.
    EXPECT_EQ(fetch_error(f, server.url("/out")), "fetched " + inner.url("/secret"));
}

TEST(HttpFetcher, StatusSizeAndBrokenBodies) {
    ScriptedServer server;
    server.route("/404", Reply(404).body("gone"));
    // 8388608 bytes is 8 MiB. A body of exactly that size is accepted, and one byte more is
    // refused, whether its length is declared up front or only found while reading chunks.
    server.route("/full", Reply(200).body(std::string(8388608, 'a')));
    server.route("/over", Reply(200).body(std::string(8388609, 'a')));
    server.route("/over-chunked", Reply(200).chunk(std::string(8388608, 'a')).chunk("b"));
    // A chunked body whose connection closes mid-stream fails with a read error rather than
    // returning the part received.
    server.route("/cut", Reply(200).chunk("part").close());
    const HttpFetcher f = fetcher();
    EXPECT_EQ(fetch_error(f, server.url("/404")), "fetch url: status 404");
    auto full = f.fetch(ctx(), server.url("/full"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body.size(), 8388608u);
    EXPECT_EQ(fetch_error(f, server.url("/over")), "response body exceeds 8388608 bytes");
    EXPECT_EQ(fetch_error(f, server.url("/over-chunked")), "response body exceeds 8388608 bytes");
    EXPECT_TRUE(fetch_error(f, server.url("/cut")).starts_with("read response: "));
    EXPECT_EQ(fetch_error(f, "ftp://127.0.0.1/x"), "url must be http or https");
}

TEST(HttpFetcher, TheContextEndsTheFetch) {
    ScriptedServer server;
    server.add(Reply::stall_before_head());
    // The server never sends its head, so only the 150 ms deadline ends the fetch.
    EXPECT_EQ(fetch_error(fetcher(), server.url("/"), ctx().with_timeout(150ms)), "fetch url: request timeout");

    server.add(Reply::stall_before_head());
    qv::CancelToken token;
    std::thread canceller([&] {
        // The cancel fires only once the server has seen the request, so it lands while the
        // fetcher waits for the head. If no request arrives within 5 s, nothing is cancelled.
        if (server.wait_request(1, 5s)) token.cancel();
    });
    auto page = fetcher().fetch(RequestContext::for_request(token), server.url("/"));
    canceller.join();
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), "fetch url: request canceled");
    // Besides its text, the error carries the cancellation code that callers test with is().
    EXPECT_TRUE(page.error().is(qv::kb::kRequestCanceled));
}

// The one real-time check of the fetch limit.
TEST(HttpFetcher, AStalledServerIsLeftAfterFifteenSeconds) {
    ScriptedServer server;
    server.add(Reply::stall_before_head());
    const auto start = std::chrono::steady_clock::now();
    const std::string error = fetch_error(fetcher(), server.url("/"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error.starts_with("fetch url: ")) << error;
    // With no deadline in the context, the fetcher's own limit ends the wait: no sooner than 15 s,
    // and under 20 s.
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, 20s);
    server.release();
}

TEST(HtmlText, BlocksSkippedElementsAndWhiteSpace) {
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<div><p>a</p>b</div>", "a b"},
        {"<p>a<br>b</p>", "a\nb"},
        {"<h1>Title</h1><p>one  \t two</p><p>three</p>", "Title\none two\nthree"},
        {"<p>x<script>var s;</script><style>p{}</style><noscript>n</noscript><svg><text>t</text></svg>y</p>", "x y"},
        {"<div>a</div><div></div><div></div><div>b</div>", "a\n\nb"},
        {"<p>&nbsp;caf&eacute;\u3000 bar</p>", "café bar"},
        {"<ul><li>1</li><li>2</li></ul>", "1\n2"},
    };
    for (const auto& c : cases) {
        auto doc = HtmlDocument::parse(c.html);
        ASSERT_TRUE(doc);
        EXPECT_EQ(HtmlDocument::text_of(doc->root()), c.text) << c.html;
    }
    // Three or more newlines become one blank line, and the ends are trimmed.
    EXPECT_EQ(qv::kb::knowledge::normalize_text("  a \n\n\n b  \n\n"), "a\n\nb");
    EXPECT_EQ(HtmlDocument::text_of(nullptr), "");
}

TEST(HtmlText, DeepPagesDoNotExhaustTheStack) {
    std::string html;
    // The 100000 spans are never closed, so each one nests inside the last. Text extraction has to
    // reach "deep" through all of them.
    for (int i = 0; i < 100000; ++i) html += "<span>";
    html += "deep";
    auto doc = HtmlDocument::parse(html);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->text_by_tag("body"), "deep");
    // Only kMaxHtmlDepth spans survive as elements; the text of the deeper ones is still reached.
    EXPECT_EQ(doc->find_all([](HtmlDocument::Node n) { return HtmlDocument::tag_name(n) == "span"; }).size(),
              qv::kb::document::kMaxHtmlDepth);  // the rest laid flat
}

TEST(HtmlSearch, MetaTagsAndLookups) {
    auto doc = HtmlDocument::parse(R"(<html><head>
        <meta name="keywords" content=" a , b,a, ">
        <meta name="Keywords" content="ignored">
        <meta property="article:tag" content="c"><meta property="article:tag" content=" "><meta property="article:tag" content="b">
        <meta property="og:title" content="  OG  "><meta name="og:title" content="second">
        <title>T</title></head><body>
        <div class="x Post-Title y">PT</div><div id="main-id">by id</div><section role="main">roled</section>
        </body></html>)");
    ASSERT_TRUE(doc);
    // Keywords are split on commas, trimmed, and stripped of blanks and repeats, keeping
    // first-seen order. The second keywords meta, differing only in case, adds nothing.
    // article:tag metas add c, while their blank and repeated b are dropped.
    EXPECT_EQ(doc->tags(), (std::vector<std::string>{"a", "b", "c"}));
    // name and property attributes both match. meta_content returns the first match trimmed, and
    // meta_contents returns all of them.
    EXPECT_EQ(doc->meta_content("og:title"), "OG");
    EXPECT_EQ(doc->meta_contents("og:title"), (std::vector<std::string>{"OG", "second"}));
    EXPECT_EQ(doc->text_by_class("Post-Title"), "PT");
    // A class matches only as a whole token, never as a prefix, and ids are compared
    // case-sensitively.
    EXPECT_EQ(doc->text_by_class("Post"), "");
    EXPECT_EQ(doc->text_by_id("main-id"), "by id");
    EXPECT_EQ(doc->text_by_id("Main-id"), "");
    EXPECT_EQ(doc->text_by_attr("role", "main"), "roled");
    EXPECT_EQ(doc->text_by_tag("title"), "T");
    EXPECT_EQ(doc->meta_content("missing"), "");
}

TEST(PrependMeta, Header) {
    using qv::kb::knowledge::prepend_meta;
    // Body and name are trimmed. The label line appears only with a name, the source line only
    // with a URL, and with neither the body comes back alone.
    EXPECT_EQ(prepend_meta(" body ", "公众号", " name ", "https://h/a"), "公众号: name\n来源: https://h/a\n\nbody");
    EXPECT_EQ(prepend_meta("body", "", "", "https://h/a"), "来源: https://h/a\n\nbody");
    EXPECT_EQ(prepend_meta("body", "公众号", "", ""), "body");
}

class UrlImport : public ::testing::Test {
protected:
    UrlImport() {
        // The extractor hosts are under .localhost, so their URLs, with the server's port, reach
        // the scripted server.
        qv::kb::knowledge::ExtractorHosts hosts;
        hosts.wechat = "wechat.localhost";
        hosts.zhihu = {"zhihu.localhost"};
        importer = std::make_unique<qv::kb::knowledge::HttpImportRepo>(
            store.articles, std::make_shared<HttpFetcher>(fetcher()), hosts);
    }
    // Unset title and type go through as empty strings.
    qv::kb::knowledge::Imported import(const std::string& url, std::string title = "", std::string type = "") {
        return importer->import_url(ctx(), {.knowledge_base_id = store.base_id, .url = url, .title = title,
                                            .content_type = type});
    }
    qv::test::KbStore store;
    ScriptedServer server;
    std::unique_ptr<qv::kb::knowledge::HttpImportRepo> importer;
};

TEST_F(UrlImport, GeneralPagesTextAndMarkdown) {
    server.route("/page", Reply(200).header("Content-Type", "text/html").body(
        R"(<html><head><title> Page </title><meta name="keywords" content="x,y"></head>
           <body><nav>menu</nav><article><p>Hello</p><p>world</p></article></body></html>)"));
    server.route("/plain", Reply(200).header("Content-Type", "text/plain; charset=utf-8").body("  just text  "));
    server.route("/md", Reply(200).header("Content-Type", "text/x-markdown").body("# Head\n\nbody"));
    server.route("/scripts", Reply(200).header("Content-Type", "text/html").body("<body><script>x()</script></body>"));

    // User-info is fetched with but stored nowhere.
    const std::string with_user = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/page";
    auto page = import(with_user);
    ASSERT_FALSE(page.error) << page.error->text();
    EXPECT_EQ(page.article->title, "Page");
    // The nav menu is left out; the article's paragraphs follow the source header, one per line.
    EXPECT_EQ(page.article->content, "来源: " + server.url("/page") + "\n\nHello\nworld");
    EXPECT_EQ(page.article->source_url, server.url("/page"));
    EXPECT_EQ(page.article->tags, (std::vector<std::string>{"x", "y"}));

    auto plain = import(server.url("/plain"));
    ASSERT_FALSE(plain.error);
    EXPECT_EQ(plain.article->content, "just text");
    EXPECT_TRUE(plain.article->tags.empty());
    auto md = import(server.url("/md"));
    ASSERT_FALSE(md.error);
    EXPECT_EQ(md.article->content_type, "markdown");

    // A page whose only text is script produces empty content and is refused.
    EXPECT_EQ(import(server.url("/scripts")).error->text(), "empty article content");
    auto again = import(with_user);
    // A repeat import is reported as duplicate content and returns the article already stored.
    EXPECT_TRUE(again.error->is(qv::kb::knowledge::kDuplicateContent));
    EXPECT_EQ(again.article->id, page.article->id);
    EXPECT_EQ(importer->import_url(ctx(), {.url = server.url("/page")}).error->text(), "knowledge_base_id is required");
    EXPECT_EQ(import(server.url("/missing")).error->text(), "fetch url: status 404");
}

TEST_F(UrlImport, SiteExtractorsByTheFinalHost) {
    const std::string port = std::to_string(server.port());
    // The extractor is chosen by the host reached after redirects, and the stored source URL is
    // that final URL.
    server.route("/go", Reply(302).header("Location", "http://wechat.localhost:" + port + "/s"));
    server.route("/s", Reply(200).header("Content-Type", "text/html").body(
        R"(<h2 id="activity-name"> 标题 </h2><a id="js_name">号主</a><div id="js_content"><p>正文</p></div>)"));
    server.route("/z", Reply(200).header("Content-Type", "text/html").body(
        R"(<meta property="og:title" content="知乎标题"><div class="RichContent-inner">回答</div>)"));
    server.route("/empty", Reply(200).header("Content-Type", "text/html").body(R"(<div id="js_content"> </div>)"));
    server.route("/nothing", Reply(200).header("Content-Type", "text/html").body("<p>plain</p>"));

    auto wechat = import(server.url("/go"));
    ASSERT_FALSE(wechat.error) << wechat.error->text();
    const std::string final_url = "http://wechat.localhost:" + port + "/s";
    EXPECT_EQ(wechat.article->title, "标题");
    EXPECT_EQ(wechat.article->content, "公众号: 号主\n来源: " + final_url + "\n\n正文");
    EXPECT_EQ(wechat.article->source_url, final_url);

    // A title made only of spaces counts as no title.
    auto zhihu = import("http://zhihu.localhost:" + port + "/z", "  ");
    ASSERT_FALSE(zhihu.error) << zhihu.error->text();
    EXPECT_TRUE(zhihu.article->content.ends_with("\n\n回答"));
    // A title of spaces leaves the title to be derived from the content, which starts with the header.
    EXPECT_EQ(zhihu.article->title, "来源: http://zhihu.localhost:" + port + "/z");

    // Whitespace-only content in the site's content element counts as not found. A page on an
    // extractor's host without that element fails with the site's own error rather than falling
    // back to the general reader, and host matching ignores case.
    EXPECT_EQ(import("http://wechat.localhost:" + port + "/empty").error->text(), "wechat article content not found");
    EXPECT_EQ(import("http://ZHIHU.localhost:" + port + "/nothing").error->text(), "zhihu article content not found");
}

}  // namespace
