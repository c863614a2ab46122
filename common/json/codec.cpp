/*
 * Non-template entry points: reading a free JSON value, and splitting a top-level object into each
 * member's key and unparsed value text.
 */
#include "json/codec.hpp"

namespace qv::json {

Result<nlohmann::json> read_value(std::string_view text, ReadOptions options) {
    return read<nlohmann::json>(text, options);
}

Result<std::vector<Member>> read_members(std::string_view text, ReadOptions options) {
    Reader r(text, options);
    std::vector<Member> members;
    try {
        r.begin_object();
        bool first = true;
        std::string_view key;
        while (r.next_member(first, key)) {
            Member m{std::string(key), {}};
            r.peek();
            // Each `text` is a view into the caller's `text`, spanning from where the value begins
            // up to where `skip_value` stops. The input must therefore outlive the result.
            const char* start = r.position();
            r.skip_value();
            m.text = std::string_view(start, static_cast<std::size_t>(r.position() - start));
            members.push_back(std::move(m));
        }
        r.finish();
    } catch (const ReadFailure& e) {
        return std::unexpected(Error{e.what()});
    }
    return members;
}

}  // namespace qv::json
