/*
 * Parses and orders Semantic Versioning strings. parse_version trims, strips leading v's, cuts off
 * build metadata at the first "+" and the pre-release at the first "-", then reads exactly three
 * plain numbers. compare_versions orders by those numbers, then by pre-release, then by build
 * metadata, the last two through compare_identifiers, which compares dot-separated parts pairwise.
 */
#include "util/semver.hpp"

#include <fmt/format.h>

#include <vector>

#include "text/whitespace.hpp"

namespace qv {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool ident_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "01" gives nothing while "0" is fine; the guard keeps v*10+d within 64 bits, so
    // "18446744073709551615" reads and "18446744073709551616" gives nothing.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Empty parts are kept: "1..2" gives "1", "", "2", and an empty text gives one empty part, which
// every check then refuses.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Numeric texts of any length compared by value; `digits_break_ties` then ranks more digits higher.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b, bool digits_break_ties) {
    // "007" against "7" strips to "7" and "7", equal by value; with digits_break_ties the longer
    // "007" ranks higher. At equal stripped length a byte compare orders digits by value.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    const std::string_view x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (const int c = x.compare(y); c != 0) return c <=> 0;
    return digits_break_ties ? a.size() <=> b.size() : std::strong_ordering::equal;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b, bool build) {
    const auto xs = split_dots(a), ys = split_dots(b);
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        const bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (xn && yn) {
            c = compare_numeric(xs[i], ys[i], build);
        } else if (xn != yn) {
            // Numeric below alphanumeric, so "1" < "alpha"; two alphanumeric parts compare by
            // bytes, so "Beta" < "alpha".
            c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = xs[i].compare(ys[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    // All shared parts equal: the longer list ranks higher, "alpha" < "alpha.1".
    return xs.size() <=> ys.size();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::string_view s = text::trim(text);
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    Version v;
    // Build metadata is cut off first, so a "-" inside it starts no pre-release: "1.0.0+x-y" has
    // build "x-y" and no pre-release.
    if (const std::size_t plus = s.find('+'); plus != std::string_view::npos) {
        const std::string_view build = s.substr(plus + 1);
        for (std::string_view id : split_dots(build)) {
            if (!ident_chars(id)) return std::nullopt;
        }
        v.build = std::string(build);
        s = s.substr(0, plus);
    }
    // Later hyphens stay in the pre-release, so "1.0.0-rc-1" has pre "rc-1"; numeric pre-release
    // identifiers may not have leading zeros, numeric build identifiers may.
    if (const std::size_t dash = s.find('-'); dash != std::string_view::npos) {
        const std::string_view pre = s.substr(dash + 1);
        for (std::string_view id : split_dots(pre)) {
            if (!ident_chars(id)) return std::nullopt;
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        }
        v.pre = std::string(pre);
        s = s.substr(0, dash);
    }
    const auto core = split_dots(s);
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major <=> b.major;
    if (a.minor != b.minor) return a.minor <=> b.minor;
    if (a.patch != b.patch) return a.patch <=> b.patch;
    // A pre-release ranks lower: 1.0.0-rc.1 < 1.0.0.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.pre.empty()) {
        // Leading zeros were refused in pre-releases, so digit count cannot break a tie here.
        if (const auto c = compare_identifiers(a.pre, b.pre, false); c != 0) return c;
    }
    if (a.build.empty() != b.build.empty()) {
        // No build metadata ranks lower: 1.0.0 < 1.0.0+1, and build "007" ranks above "7".
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (!a.build.empty()) return compare_identifiers(a.build, b.build, true);
    return std::strong_ordering::equal;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    return compare_versions(a, b);
}

std::string to_string(const Version& v) {
    std::string s = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if (!v.pre.empty()) s += "-" + v.pre;
    if (!v.build.empty()) s += "+" + v.build;
    return s;
}

}  // namespace qv
