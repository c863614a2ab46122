#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/html_reader.hpp"
#include "errors/error.hpp"
#include "http/url.hpp"
#include "knowledge/http_fetcher.hpp"
#include "knowledge/store.hpp"
#include "util/request_context.hpp"

struct GumboInternalNode;

// Imports one web page into a knowledge base: fetch, let the first matching extractor take title,
// text and tags, put a short header naming the source in front, and hand it to the article import.
namespace qv::kb::knowledge {

struct ExtractedArticle {
    std::string title;
    std::string raw_content;
    std::string content_type;  // "text", "markdown" or "html"
    std::string source_url;
    std::vector<std::string> tags;
};

// The parsed page. Every walk over it keeps its own stack: pages nest deeper than the call stack.
class HtmlDocument {
public:
    using Node = const GumboInternalNode*;
    static Result<HtmlDocument> parse(std::string_view html, const CancelToken& cancel = CancelToken());
    HtmlDocument(HtmlDocument&& other) noexcept = default;
    HtmlDocument& operator=(HtmlDocument&&) = delete;

    Node root() const;
    Node find(const std::function<bool(Node)>& test) const;
    std::vector<Node> find_all(const std::function<bool(Node)>& test) const;

    std::string text_by_id(std::string_view id) const;
    std::string text_by_class(std::string_view cls) const;
    std::string text_by_tag(std::string_view tag) const;
    std::string text_by_attr(std::string_view name, std::string_view value) const;
    std::string meta_content(std::string_view key) const;
    std::vector<std::string> meta_contents(std::string_view key) const;
    std::vector<std::string> tags() const;  // keywords, then article:tag values

    // Lower-case tag name ("" for other nodes) and the first attribute of a name ("" when none).
    static std::string tag_name(Node node);
    static std::string attr(Node node, std::string_view name);
    // The node's text: blocks start lines, scripts and styles are skipped, white space normalised.
    static std::string text_of(Node node);

private:
    explicit HtmlDocument(document::HtmlTree tree) : tree_(std::move(tree)) {}
    document::HtmlTree tree_;
};

// Lines split at line feeds, each line's white-space runs one space and trimmed, empty lines not
// repeated, the whole trimmed.
std::string normalize_text(std::string_view text);
// "label: value\n" (both non-empty), "来源: source\n" (non-empty), an empty line after either, then
// the trimmed content.
std::string prepend_meta(std::string_view content, std::string_view label, std::string_view value,
                         std::string_view source);

class HttpExtractor {
public:
    virtual ~HttpExtractor() = default;
    virtual bool match(const http::Url& url) const = 0;
    virtual Result<ExtractedArticle> extract(const FetchedPage& page, const CancelToken& cancel) const = 0;
};

// The hosts the two site extractors answer for.
struct ExtractorHosts {
    std::string wechat = "mp.weixin.qq.com";
    std::vector<std::string> zhihu = {"zhuanlan.zhihu.com", "www.zhihu.com", "zhihu.com"};
};

// The three extractors in their order: WeChat articles, Zhihu pages, every other page.
std::vector<std::unique_ptr<HttpExtractor>> default_extractors(const ExtractorHosts& hosts = {});

struct UrlImportRequest {
    std::string knowledge_base_id;
    std::string url;
    std::string title;
    std::string content_type;
    document::SplitConfig split;
};

class HttpImportRepo {
public:
    HttpImportRepo(std::shared_ptr<ArticleRepo> articles, std::shared_ptr<HttpFetcher> fetcher,
                   const ExtractorHosts& hosts = {})
        : articles_(std::move(articles)), fetcher_(std::move(fetcher)), extractors_(default_extractors(hosts)) {}

    // The imported article, or the existing one with `kDuplicateContent`, or a failure.
    Imported import_url(const RequestContext& ctx, const UrlImportRequest& req) const;
    Result<ExtractedArticle> extract(const FetchedPage& page,
                                     const CancelToken& cancel = CancelToken()) const;

  private:
    std::shared_ptr<ArticleRepo> articles_;
    std::shared_ptr<HttpFetcher> fetcher_;
    std::vector<std::unique_ptr<HttpExtractor>> extractors_;
};

}  // namespace qv::kb::knowledge
