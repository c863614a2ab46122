/*
 * Turns the `size` and `current` query parameters into a row limit and offset, falling back to the
 * first ten rows.
 */
#include "api/paging.hpp"

#include <charconv>

namespace qv::kb::api {

namespace {
int read_int(const Context& c, const char* name) {
    const std::string v = c.req.get_param_value(name);
    int out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // Partial reads such as "5x" and out-of-range values give 0, the same as an absent parameter.
    if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
    return out;
}
}  // namespace

PageParam bind_page(const Context& c) { return PageParam{read_int(c, "size"), read_int(c, "current")}; }

Page page_of(const PageParam& p) {
    Page page;
    if (p.size != 0 && p.current != 0) {
        page.size = p.size;
        page.current = p.current;
        // For example, size 20 and current 3 give offset 40. The 64-bit product cannot overflow
        // int.
        page.offset = static_cast<std::int64_t>(p.size) * (static_cast<std::int64_t>(p.current) - 1);
    }
    return page;
}

}  // namespace qv::kb::api
