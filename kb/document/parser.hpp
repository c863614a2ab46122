#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/cancel_token.hpp"

struct GumboInternalNode;

namespace qv::kb::document {

// The forms raw content may be declared to have; compared exactly, the empty text meaning kText.
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kMarkdown = "markdown";
inline constexpr std::string_view kHtml = "html";

// The plain-text form of one article's raw content. Lengths are code points.
struct Document {
    std::string title;         // never empty
    std::string body;          // trimmed plain text
    std::string content_type;  // "text", "markdown" or "html"
    long long word_count = 0;  // code points of body
    std::string content_hash;  // first 16 bytes of SHA-256 of the raw content, lower-case hex
};

// Fails with "empty content" (zero bytes), "unsupported content_type: <type>", or for HTML that
// cannot be read within its limits or whose request was cancelled (parse_failure_text).
// A non-empty title is taken exactly as given.
std::expected<Document, std::string> parse(std::string_view raw, std::string_view content_type,
                                           std::string_view title, const CancelToken& cancel = CancelToken());

// The body and title an HTML document tree reads as, whichever parse built it.
struct HtmlText {
    std::string body;
    std::string title;
};
HtmlText html_text(const GumboInternalNode* root);

// The title rule for a body without one: its first line with text, leading "#" removed, at most
// 80 code points; "untitled" when there is none.
std::string first_line(std::string_view body);

}  // namespace qv::kb::document
