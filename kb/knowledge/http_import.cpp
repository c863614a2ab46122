/*
 * Turns a fetched page into an article and imports it. HttpImportRepo::import_url fetches through
 * the shared HttpFetcher and hands the page to the first extractor whose match accepts the final
 * address. It then applies the caller's title and content-type overrides and passes the result to
 * the article repository. The extractors read the page through HtmlDocument, a wrapper over a
 * gumbo tree whose lookups share an explicit-stack pre-order walk, so `find` yields the first node
 * in document order. Text comes from text_of and normalize_text, tags from the keywords and
 * article:tag meta entries, and prepend_meta puts the source header in front of the body.
 */
#include "knowledge/http_import.hpp"

#include <gumbo.h>

#include <algorithm>
#include <utility>

#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::knowledge {

namespace {

using Node = HtmlDocument::Node;

// Template elements count as elements, so their children are walked and their attributes read like
// any other element's.
bool is_element(Node n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }
// Whitespace and CDATA nodes are text too; text_of trims each piece, so whitespace-only nodes add
// nothing.
bool is_text(Node n) {
    return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// Only documents and elements have children; every other node is a leaf, which is where walk and
// text_of stop descending.
const GumboVector* children_of(Node n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (is_element(n)) return &n->v.element.children;
    return nullptr;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Pre-order, children in document order; `visit` returns false to stop.
void walk(Node root, const std::function<bool(Node)>& visit) {
    std::vector<Node> stack{root};
    while (!stack.empty()) {
        Node n = stack.back();
        stack.pop_back();
        if (!visit(n)) return;
        if (const GumboVector* kids = children_of(n)) {
            // Children are pushed last-first, so the first child is popped next and document order
            // holds without recursion.
            for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<Node>(kids->data[i]));
        }
    }
}

// Splits on the HTML space characters and compares whole tokens exactly and case-sensitively, so
// `Post-Title` matches `class="a Post-Title"` but not `Post-Title2`.
bool has_word(std::string_view list, std::string_view word) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && std::string_view(" \t\n\f\r").find(list[i]) != std::string_view::npos) ++i;
        std::size_t j = i;
        while (j < list.size() && std::string_view(" \t\n\f\r").find(list[j]) == std::string_view::npos) ++j;
        if (j > i && list.substr(i, j - i) == word) return true;
        i = j;
    }
    return false;
}

// Tags that start a new line in text_of; text inside any other element is joined to what came
// before with one space.
bool is_block(std::string_view tag) {
    static constexpr std::string_view kBlocks[] = {"p",  "li", "tr", "br", "h1",   "h2",      "h3",      "h4",
                                                   "h5", "h6", "div", "main", "article", "section", "blockquote"};
    return std::ranges::find(kBlocks, tag) != std::end(kBlocks);
}

// The caller computes every candidate before this runs; it returns the first one that is non-empty
// after trimming, already trimmed, or an empty string.
std::string first_non_empty(std::initializer_list<std::string> candidates) {
    for (const std::string& c : candidates) {
        std::string t = trimmed(c);
        if (!t.empty()) return t;
    }
    return {};
}

// Hosts are compared lower-cased on both sides; each extractor lower-cases its configured hosts in
// its constructor.
std::string host_of(const http::Url& url) { return text::ascii_lower(url.host); }

// Matches exactly one host, not its subdomains. The title falls back from the `activity-name`
// element to og:title and then to `<title>`. The body must come from `js_content` or the
// extraction fails, and the `js_name` text goes into the header under its label.
class WechatExtractor final : public HttpExtractor {
public:
    explicit WechatExtractor(std::string host) : host_(text::ascii_lower(host)) {}
    bool match(const http::Url& url) const override { return host_of(url) == host_; }
    Result<ExtractedArticle> extract(const FetchedPage& page, const CancelToken& cancel) const override {
        auto doc = HtmlDocument::parse(page.body, cancel);
        if (!doc) return fail(doc.error().wrap("parse html: "));
        // The final address with its user info removed; this form goes into both the header and
        // source_url.
        const std::string source = http::without_user_info(page.url);
        ExtractedArticle out;
        out.title = first_non_empty({doc->text_by_id("activity-name"), doc->meta_content("og:title"),
                                     doc->text_by_tag("title")});
        const std::string account = doc->text_by_id("js_name");
        const std::string content = doc->text_by_id("js_content");
        // A page without body text fails here rather than yielding an article that holds only a
        // header.
        if (trimmed(content).empty()) return fail("wechat article content not found");
        out.raw_content = prepend_meta(content, "公众号", account, source);
        out.content_type = "text";
        out.source_url = source;
        out.tags = doc->tags();
        return out;
    }

private:
    std::string host_;
};

// Matches any configured host exactly. The body tries the `Post-RichText` class, then
// `RichContent-inner`, then the first `<article>`, and the header carries only the source line.
class ZhihuExtractor final : public HttpExtractor {
public:
    explicit ZhihuExtractor(std::vector<std::string> hosts) {
        for (auto& h : hosts) hosts_.push_back(text::ascii_lower(h));
    }
    bool match(const http::Url& url) const override {
        return std::ranges::find(hosts_, host_of(url)) != hosts_.end();
    }
    Result<ExtractedArticle> extract(const FetchedPage& page, const CancelToken& cancel) const override {
        auto doc = HtmlDocument::parse(page.body, cancel);
        if (!doc) return fail(doc.error().wrap("parse html: "));
        const std::string source = http::without_user_info(page.url);
        ExtractedArticle out;
        out.title = first_non_empty({doc->meta_content("og:title"), doc->text_by_class("Post-Title"),
                                     doc->text_by_tag("title")});
        const std::string content = first_non_empty({doc->text_by_class("Post-RichText"),
                                                     doc->text_by_class("RichContent-inner"),
                                                     doc->text_by_tag("article")});
        if (content.empty()) return fail("zhihu article content not found");
        out.raw_content = prepend_meta(content, "", "", source);
        out.content_type = "text";
        out.source_url = source;
        out.tags = doc->tags();
        return out;
    }

private:
    std::vector<std::string> hosts_;
};

// Matches every parsed address, so it has to stay last. Plain-text and markdown bodies skip HTML
// parsing and are stored trimmed, without the source header.
class DefaultExtractor final : public HttpExtractor {
public:
    bool match(const http::Url&) const override { return true; }
    Result<ExtractedArticle> extract(const FetchedPage& page, const CancelToken& cancel) const override {
        const std::string source = http::without_user_info(page.url);
        const std::string type = text::ascii_lower(page.content_type);
        ExtractedArticle out;
        out.source_url = source;
        // Substring tests on the lower-cased Content-Type, so `text/plain; charset=utf-8` and
        // `text/markdown` both qualify; text/plain wins when both words appear.
        if (type.find("text/plain") != std::string::npos || type.find("markdown") != std::string::npos) {
            out.raw_content = trimmed(page.body);
            out.content_type = type.find("text/plain") != std::string::npos ? "text" : "markdown";
            return out;
        }
        auto doc = HtmlDocument::parse(page.body, cancel);
        if (!doc) return fail(doc.error().wrap("parse html: "));
        out.title = first_non_empty({doc->meta_content("og:title"), doc->text_by_tag("title")});
        const std::string content = first_non_empty({doc->text_by_tag("article"), doc->text_by_attr("role", "main"),
                                                     doc->text_by_tag("main"), doc->text_by_tag("body")});
        out.content_type = "text";
        // An empty body returns an article rather than an error; import_url then rejects it as
        // empty article content.
        if (content.empty()) return out;
        out.raw_content = prepend_meta(content, "", "", source);
        out.tags = doc->tags();
        return out;
    }
};

}  // namespace

Result<HtmlDocument> HtmlDocument::parse(std::string_view html, const CancelToken& cancel) {
    auto tree = document::HtmlTree::parse(html, cancel);
    if (!tree) {
        // Cancellation maps to kRequestCanceled, unlike a malformed page, which gets the parser's
        // failure text.
        if (tree.error() == document::ParseFailure::Cancelled) return fail(kRequestCanceled);
        return fail(std::string(document::parse_failure_text(tree.error())));
    }
    return HtmlDocument(std::move(*tree));
}

Node HtmlDocument::root() const { return tree_.root(); }

// Stops at the first match in pre-order, so with nested matches the outer one wins; nullptr when
// nothing matches, which attr and text_of turn into empty strings.
Node HtmlDocument::find(const std::function<bool(Node)>& test) const {
    Node found = nullptr;
    walk(root(), [&](Node n) {
        if (!test(n)) return true;
        found = n;
        return false;
    });
    return found;
}

std::vector<Node> HtmlDocument::find_all(const std::function<bool(Node)>& test) const {
    std::vector<Node> out;
    walk(root(), [&](Node n) {
        if (test(n)) out.push_back(n);
        return true;
    });
    return out;
}

std::string HtmlDocument::tag_name(Node node) {
    if (node == nullptr || !is_element(node)) return {};
    // Known tags use gumbo's normalized name; unknown ones are cut down to the bare name from the
    // source text by gumbo_tag_from_original_text and lower-cased.
    if (node->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(node->v.element.tag);
    GumboStringPiece name = node->v.element.original_tag;
    gumbo_tag_from_original_text(&name);
    return text::ascii_lower(std::string_view(name.data, name.length));
}

std::string HtmlDocument::attr(Node node, std::string_view name) {
    if (node == nullptr || !is_element(node)) return {};
    const GumboVector& attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        // Exact, case-sensitive name match. An attribute with an empty value returns the same ""
        // as a missing one.
        if (name == a->name) return a->value;
    }
    return {};
}

std::string HtmlDocument::text_of(Node node) {
    if (node == nullptr) return {};
    std::string buffer;
    // Skips whole subtrees, so it keeps a stack of its own rather than using `walk`.
    std::vector<Node> stack{node};
    while (!stack.empty()) {
        Node n = stack.back();
        stack.pop_back();
        if (is_text(n)) {
            // Each text node is trimmed and joined with one space, so `a<b>b</b>` becomes `a b`.
            const std::string piece = trimmed(n->v.text.text);
            if (!piece.empty()) {
                if (!buffer.empty()) buffer += ' ';
                buffer += piece;
            }
            continue;
        }
        if (is_element(n)) {
            const std::string tag = tag_name(n);
            // These subtrees are dropped whole, text included.
            if (tag == "svg" || tag == "style" || tag == "script" || tag == "noscript") continue;
            // Only the opening of a block starts a line, and only after earlier text: `<p>x</p>y`
            // gives `x y`, while `<p>x</p><p>y</p>` gives `x` and `y` on two lines.
            if (is_block(tag) && !buffer.empty()) buffer += '\n';
        }
        if (const GumboVector* kids = children_of(n)) {
            for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<Node>(kids->data[i]));
        }
    }
    // The buffer can hold repeated spaces and line feeds; normalize_text collapses them.
    return normalize_text(buffer);
}

std::string HtmlDocument::text_by_id(std::string_view id) const {
    // Only the first element carrying the id counts.
    return text_of(find([&](Node n) { return is_element(n) && attr(n, "id") == id; }));
}

std::string HtmlDocument::text_by_class(std::string_view cls) const {
    return text_of(find([&](Node n) { return is_element(n) && has_word(attr(n, "class"), cls); }));
}

std::string HtmlDocument::text_by_tag(std::string_view tag) const {
    // tag_name gives "" for non-elements, so they never match a non-empty tag.
    return text_of(find([&](Node n) { return tag_name(n) == tag; }));
}

std::string HtmlDocument::text_by_attr(std::string_view name, std::string_view value) const {
    return text_of(find([&](Node n) {
        if (!is_element(n)) return false;
        const GumboVector& attrs = n->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
            // Only the first attribute with that name is compared, as in attr.
            if (name == a->name) return value == a->value;
        }
        return false;
    }));
}

namespace {

// A `<meta>` matches when either its `property` or its `name` equals the key exactly.
bool meta_for(Node n, std::string_view key) {
    return HtmlDocument::tag_name(n) == "meta" &&
           (HtmlDocument::attr(n, "property") == key || HtmlDocument::attr(n, "name") == key);
}

}  // namespace

std::string HtmlDocument::meta_content(std::string_view key) const {
    // If the first matching meta has no content, the result is empty even when a later match has
    // one.
    return trimmed(attr(find([&](Node n) { return meta_for(n, key); }), "content"));
}

// Every match in document order, with empty values dropped.
std::vector<std::string> HtmlDocument::meta_contents(std::string_view key) const {
    std::vector<std::string> out;
    for (Node n : find_all([&](Node n) { return meta_for(n, key); })) {
        std::string v = trimmed(attr(n, "content"));
        if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> HtmlDocument::tags() const {
    std::vector<std::string> raw;
    // Keywords are split on commas only, and the pieces go to normalize_tags untrimmed. Example:
    // `a, b,,c` gives `a`, ` b`, an empty piece and `c`.
    const std::string keywords = meta_content("keywords");
    if (!keywords.empty()) {
        std::size_t start = 0;
        for (std::size_t comma = keywords.find(','); ; comma = keywords.find(',', start)) {
            raw.push_back(keywords.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    for (std::string& v : meta_contents("article:tag")) raw.push_back(std::move(v));
    return normalize_tags(raw);
}

std::string normalize_text(std::string_view text) {
    std::vector<std::string> lines;
    bool last_empty = false;
    std::size_t start = 0;
    // `<=` makes an empty text, or one ending in a line feed, still yield its last empty line; the
    // final trim removes it.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string line;
        bool in_space = false;
        for (std::size_t i = 0; i < raw.size();) {
            char32_t cp = 0;
            const int n = text::decode_one(reinterpret_cast<const unsigned char*>(raw.data() + i), raw.size() - i, cp);
            // A failed decode skips the bytes decode_one reports, at least one, and copies them
            // unchanged, so ill-formed input cannot stall the loop.
            const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : static_cast<std::size_t>(-n > 0 ? -n : 1);
            // Each run of code points that text::is_white_space accepts becomes one space.
            if (n > 0 && text::is_white_space(cp)) {
                if (!in_space) line += ' ';
                in_space = true;
            } else {
                line.append(raw.substr(i, len));
                in_space = false;
            }
            i += len;
        }
        line = trimmed(line);
        const bool empty = line.empty();
        // A blank line right after another is dropped. Example: `a\n\n\n b` gives `a\n\nb`.
        if (!(empty && last_empty)) lines.push_back(std::move(line));
        last_empty = empty;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return trimmed(joined);
}

std::string prepend_meta(std::string_view content, std::string_view label, std::string_view value,
                         std::string_view source) {
    std::string out;
    // The value is trimmed, but the label and source are written as given.
    if (!label.empty() && !value.empty()) out.append(label).append(": ").append(text::trim(value)).append("\n");
    if (!source.empty()) out.append("来源: ").append(source).append("\n");
    if (!out.empty()) out += '\n';
    out += text::trim(content);
    return out;
}

// Order matters: HttpImportRepo::extract takes the first match, and DefaultExtractor matches
// everything.
std::vector<std::unique_ptr<HttpExtractor>> default_extractors(const ExtractorHosts& hosts) {
    std::vector<std::unique_ptr<HttpExtractor>> out;
    out.push_back(std::make_unique<WechatExtractor>(hosts.wechat));
    out.push_back(std::make_unique<ZhihuExtractor>(hosts.zhihu));
    out.push_back(std::make_unique<DefaultExtractor>());
    return out;
}

Result<ExtractedArticle> HttpImportRepo::extract(const FetchedPage& page, const CancelToken& cancel) const {
    const auto url = http::parse_url(page.url);
    for (const auto& e : extractors_) {
        // Matching uses the final address, so a redirect to a listed host gets that host's
        // extractor.
        if (url ? e->match(*url) : false) return e->extract(page, cancel);
    }
    // Only an address that does not parse again gets here; the general extractor takes any other.
    return fail("no http extractor matched");
}

Imported HttpImportRepo::import_url(const RequestContext& ctx, const UrlImportRequest& req) const {
    Imported out;
    // The knowledge base id is checked before any network traffic.
    if (req.knowledge_base_id.empty()) {
        out.error = Error("knowledge_base_id is required");
        return out;
    }
    auto page = fetcher_->fetch(ctx, req.url);
    if (!page) {
        out.error = page.error();
        return out;
    }
    auto article = extract(*page, ctx.cancel);
    if (!article) {
        out.error = article.error();
        return out;
    }
    // Caller overrides apply after extraction: a non-empty title replaces the extracted one,
    // trimmed, and a content type is used as given.
    if (!req.title.empty()) article->title = trimmed(req.title);
    if (!req.content_type.empty()) article->content_type = req.content_type;
    if (trimmed(article->raw_content).empty()) {
        out.error = Error("empty article content");
        return out;
    }
    if (article->content_type.empty()) article->content_type = "text";
    ImportRequest import;
    import.knowledge_base_id = req.knowledge_base_id;
    import.title = article->title;
    import.content = article->raw_content;
    import.content_type = article->content_type;
    import.split = req.split;
    import.source_url = article->source_url;
    import.tags = article->tags;
    // The repository's Imported result is returned as it is.
    return articles_->import(import, ctx);
}

}  // namespace qv::kb::knowledge
