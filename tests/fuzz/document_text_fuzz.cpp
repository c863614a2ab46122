// Markdown and HTML text extraction, and the splitter after it, on any bytes: no crash, and the
// results keep their stated shape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "document/parser.hpp"
#include "document/splitter.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view kTypes[] = {qv::kb::document::kMarkdown, qv::kb::document::kHtml,
                                                  qv::kb::document::kText};
    const std::string_view type = kTypes[data[0] % 3];
    const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
    auto doc = qv::kb::document::parse(raw, type, "");
    if (!doc) return 0;
    if (doc->title.empty() || doc->content_hash.size() != 32) std::abort();
    // Code points are only well defined where the bytes are UTF-8.
    const bool utf8 = qv::text::is_valid_utf8(raw);
    if (utf8 && !qv::text::is_valid_utf8(doc->body)) std::abort();
    if (utf8 && static_cast<std::size_t>(doc->word_count) != qv::text::count_code_points(doc->body)) std::abort();
    const int chunk_size = 20 + data[0] % 200;
    int expected_index = 0;
    for (const auto& c : qv::kb::document::split(doc->body, {chunk_size, chunk_size / 4})) {
        if (c.index != expected_index++ || c.content.empty()) std::abort();
        if (utf8 && static_cast<std::size_t>(c.token_count) != qv::text::count_code_points(c.content)) std::abort();
    }
    return 0;
}
