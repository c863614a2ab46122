/*
 * Formats and reads the date-and-time texts the program stores and returns. date_and_time does the
 * formatting for both rfc3339_utc and db_time_text, which differ only in separator and zone
 * suffix. Reading goes through parse_parts, a small Cursor-driven parser that yields a day and the
 * nanoseconds since its midnight, with the zone offset already taken off. parse_time_text turns
 * those parts into a nanosecond TimePoint within the range 64 bits can hold. time_order_key counts
 * microseconds instead and so accepts any four-digit year. rfc3339_text pairs a parse that needs
 * no zone with rfc3339_utc.
 */
#include "util/time_text.hpp"

#include <fmt/format.h>

#include <cctype>

namespace qv::kb {

namespace {

using namespace std::chrono;

// Splits the instant into its day and the time since midnight. The fraction is printed as nine
// digits with trailing zeros cut, so 500000000 ns prints '.5' and 1 ns prints '.000000001'.
std::string date_and_time(TimePoint t, char sep) {
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<nanoseconds>(t - day)};
    std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (const auto frac = hms.subseconds().count(); frac != 0) {
        std::string digits = fmt::format("{:09}", frac);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    return out;
}

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    // Reads exactly n decimal digits and advances only on success; a short run or a non-digit
    // leaves i where it was.
    bool digits(std::size_t n, int& out) {
        if (i + n > s.size()) return false;
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    }
    bool take(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    bool done() const { return i == s.size(); }
};

}  // namespace

std::string rfc3339_utc(TimePoint t) { return date_and_time(t, 'T') + "Z"; }

std::string db_time_text(TimePoint t) { return date_and_time(t, ' ') + "+00:00"; }

namespace {

// A date and time read as parts, before they are counted in any unit.
struct Parts {
    sys_days day;
    nanoseconds since_midnight;  // zone offset taken off
};

std::optional<Parts> parse_parts(std::string_view text, bool zone_required);

}  // namespace

std::optional<TimePoint> parse_time_text(std::string_view text, bool zone_required) {
    const auto p = parse_parts(text, zone_required);
    // Nanoseconds since 1970 count only the years 1678 to 2261 in 64 bits.
    if (!p || p->day < sys_days{year{1678} / 1 / 2} || p->day > sys_days{year{2261} / 12 / 31})
        return std::nullopt;
    return TimePoint{p->day} + p->since_midnight;
}

std::optional<std::int64_t> time_order_key(std::string_view text) {
    const auto p = parse_parts(text, false);
    if (!p) return std::nullopt;
    // Microseconds floor the fraction: '.9999999' is 999999900 ns and becomes 999999 µs, so texts
    // within the same microsecond give equal keys.
    return (sys_time<microseconds>{p->day} + floor<microseconds>(p->since_midnight))
        .time_since_epoch()
        .count();
}

namespace {

std::optional<Parts> parse_parts(std::string_view text, bool zone_required) {
    Cursor c{text};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d)) return std::nullopt;
    // Lower-case 't' and a space are accepted as well as 'T'.
    if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
    if (!c.digits(2, h) || !c.take(':') || !c.digits(2, mi) || !c.take(':') || !c.digits(2, sec)) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // A second of 60 is let through for leap seconds, while ymd.ok() rejects days that do not
    // exist, such as the 30th of February.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    nanoseconds frac{0};
    if (c.take('.')) {
        std::int64_t value = 0;
        int n = 0;
        while (c.i < text.size() && std::isdigit(static_cast<unsigned char>(text[c.i]))) {
            // Digits after the ninth are consumed but ignored, so the fraction is cut off, not
            // rounded. It is then scaled to nanoseconds: '.5' becomes 5 × 10^8.
            if (n < 9) value = value * 10 + (text[c.i] - '0'), ++n;
            ++c.i;
        }
        if (n == 0) return std::nullopt;
        for (int k = n; k < 9; ++k) value *= 10;
        frac = nanoseconds(value);
    }
    minutes offset{0};
    if (c.take('Z') || c.take('z')) {
    } else if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
        const int sign = text[c.i++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!c.digits(2, oh)) return std::nullopt;
        // The colon is optional, so '+0530' and '+05:30' read the same.
        c.take(':');
        if (!c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = minutes(sign * (oh * 60 + om));
    } else if (zone_required) {
        return std::nullopt;
    }
    if (!c.done()) return std::nullopt;
    // Subtracting the offset moves the time to UTC: '10:00+02:00' gives 08:00. The result may fall
    // below zero or past a day, and adding it to the day later absorbs that.
    return Parts{sys_days{ymd}, hours(h) + minutes(mi) + seconds(sec) + frac - offset};
}

}  // namespace

std::string rfc3339_text(std::string_view stored) {
    const auto t = parse_time_text(stored);
    return t ? rfc3339_utc(*t) : std::string(stored);
}

}  // namespace qv::kb
