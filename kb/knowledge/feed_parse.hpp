#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

// The reading of RSS and Atom documents into their items.
namespace qv::kb::knowledge {

using SystemTime = std::chrono::system_clock::time_point;

struct FeedItem {
    std::string title;
    std::string link;
    std::string guid;
    std::string content;
    std::optional<std::string> published_at;  // RFC 3339 in UTC
    std::vector<std::string> tags;
};

struct ParsedFeed {
    std::string title;
    std::string description;
    std::vector<FeedItem> items;
};

// RSS 2.0 with items, else Atom with entries, else "unsupported or empty feed". Strict XML on the
// decoded text: no network, no DTD loading, no entity substitution; a reference to any entity but
// the five predefined ones fails the reading.
Result<ParsedFeed> parse_feed(std::string_view body);
// RFC 1123 with a numeric zone or a zone name (GMT, UTC; any other name reads as offset zero),
// then RFC 3339 with an optional fraction; the instant in UTC as RFC 3339 text, or nothing.
std::optional<std::string> parse_feed_time(std::string_view text);
// The item's content and its type: "empty feed item" for none, HTML wrapped in a body when it has
// both "<" and ">", else text.
std::pair<std::string, std::string> normalize_feed_content(std::string_view content);

// The instant of RFC 3339 text, or nothing when it is not such text.
std::optional<SystemTime> time_point_of(const std::string& rfc3339);

}  // namespace qv::kb::knowledge
