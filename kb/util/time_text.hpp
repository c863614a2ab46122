#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::kb {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2025-03-01T08:15:30.5Z": RFC 3339 in UTC, the fraction without trailing zeros (none when zero).
std::string rfc3339_utc(TimePoint t);

// "2025-03-01 08:15:30.5+00:00": the database's time text, which sorts as time for UTC values.
std::string db_time_text(TimePoint t);

// Reads a date and time: "T" or a space between them, an optional fraction of up to nine digits, and
// "Z", "z", "±hh:mm" or "±hhmm" as the zone. Without a zone the time counts as UTC, unless
// `zone_required`, which makes it a failure (RFC 3339 proper).
std::optional<TimePoint> parse_time_text(std::string_view text, bool zone_required = false);

// The instant a time text names (as `parse_time_text` reads it), in microseconds since 1970: wide
// enough for any four-digit year, which nanoseconds are not.
std::optional<std::int64_t> time_order_key(std::string_view text);

// A stored time text (the column default "2025-03-01 08:15:30", our own forms, any zone) as
// `rfc3339_utc`; text that reads as no time comes back unchanged.
std::string rfc3339_text(std::string_view stored);

}  // namespace qv::kb
