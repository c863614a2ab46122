/*
 * Converts the daemon's raw article records into the interface's list rows, detail records and
 * paged list responses, and renders a save body as a log line. Article::from picks the cover
 * through article_cover, then moves the strings it wants out of the raw record it took by value.
 * ArticleListResponse::from runs every raw row through Article::from. The helpers in the unnamed
 * namespace build the quoted text that debug_string needs.
 */
#include "models/article.hpp"

#include <utility>

#include "media/markdown.hpp"

namespace qv::app {

namespace {

// An absent or empty list gives nothing; otherwise the first entry, so thumb ["a.png", "b.png"]
// gives "a.png".
std::optional<std::string> first_of(const std::optional<std::vector<std::string>>& list) {
    if (!list || list->empty()) return std::nullopt;
    return list->front();
}

// Backslash-escapes quote, backslash, newline, carriage return and tab, and copies any other byte
// as is, so the text a"b is written as "a\"b".
void quote(std::string& out, const std::string& s) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
}

void quote_list(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        quote(out, list[i]);
    }
    out += ']';
}

}  // namespace

std::optional<std::string> article_cover(const ArticleRaw& raw) {
    // An empty cover string counts as no cover and falls through to the publish data.
    if (raw.cover && !raw.cover->empty()) return raw.cover;
    const PublishDataRaw* data = raw.publish_data ? &*raw.publish_data : nullptr;
    if (data == nullptr) return std::nullopt;
    if (auto thumb = first_of(data->thumb)) return thumb;
    // An absent auto_thumb compares unequal to true. With publish_type 1 and auto_thumb set, the
    // answer comes only from the Markdown, even when it holds no image, and files are never tried.
    if (raw.publish_type == 1 && data->auto_thumb == true) {
        if (!data->markdown) return std::nullopt;
        return first_img_src_from_markdown(*data->markdown);
    }
    if (raw.publish_type == 3) return std::nullopt;
    return first_of(data->files);
}

Article Article::from(ArticleRaw raw) {
    Article out;
    out.cover = article_cover(raw);
    out.id = raw.id;
    const bool has_data = raw.publish_data.has_value();
    // An engaged publish_data title wins even when it is empty: a title of "" there and "X" at top
    // level gives "".
    out.title = has_data && raw.publish_data->title ? std::move(raw.publish_data->title) : std::move(raw.title);
    out.desc = has_data && raw.publish_data->desc ? std::move(raw.publish_data->desc) : std::move(raw.desc);
    out.status = raw.status;
    out.publish_status = raw.publish_status;
    out.publish_type = raw.publish_type;
    out.created_at = std::move(raw.created_at);
    out.updated_at = std::move(raw.updated_at);
    return out;
}

ArticleDetail ArticleDetail::from(ArticleRaw raw) {
    ArticleDetail out{.id = raw.id, .publish_type = raw.publish_type, .status = raw.status, .publish_data = {}};
    if (raw.publish_data) {
        PublishDataRaw& d = *raw.publish_data;
        out.publish_data = PublishDataOut{std::move(d.title), std::move(d.desc), std::move(d.files),
                                          std::move(d.thumb), std::move(d.markdown)};
    }
    return out;
}

ArticleListResponse ArticleListResponse::from(ArticleListData data, const ArticleListParams& params) {
    ArticleListResponse out;
    out.list.reserve(data.list.size());
    for (ArticleRaw& raw : data.list) out.list.push_back(Article::from(std::move(raw)));
    out.total = data.pager ? data.pager->total : 0;
    // An absent page number gives 1 and an absent size gives 20, so a request with only current 3
    // answers page 3, page_size 20.
    out.page = params.page.current.value_or(1);
    out.page_size = params.page.size.value_or(20);
    return out;
}

std::string debug_string(const SaveBody& body) {
    std::string out = "SaveBody { temp_id: " + std::to_string(body.temp_id) + ", title: ";
    quote(out, body.title);
    out += ", desc: ";
    quote(out, body.desc);
    out += ", files: ";
    quote_list(out, body.files);
    out += std::string(", auto_thumb: ") + (body.auto_thumb ? "true" : "false") + ", thumb: ";
    quote_list(out, body.thumb);
    out += " }";
    return out;
}

}  // namespace qv::app
