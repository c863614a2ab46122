/*
 * Serves the generation history as a paged, filtered list and as summary statistics. Both read the
 * shared history dependency and accept the same `since` filter.
 */
#include "api/history_routes.hpp"

#include "api/envelope.hpp"
#include "api/paging.hpp"
#include "generation/history.hpp"

namespace qv::kb::api {

namespace {

// A `since` that does not read is no filter, never an error.
std::optional<TimePoint> since_of(const Context& c) {
    // An absent or empty parameter gives no filter before any parse is tried. Otherwise
    // parse_since reads the text against the current wall-clock time.
    const std::string text = c.req.get_param_value("since");
    if (text.empty()) return std::nullopt;
    return generation::parse_since(text, std::chrono::system_clock::now());
}

}  // namespace

void register_history(Api& api) {
    auto history = api.deps.history;
    auto g = api.v1().group("/generations");
    g.get("", [history](Context& c) {
        Page page = page_of(bind_page(c));
        generation::ListFilter filter{
            .knowledge_base_id = c.req.get_param_value("knowledge_base_id"),
            .type = c.req.get_param_value("type"),
            .status = c.req.get_param_value("status"),
            .since = since_of(c),
        };
        // Limit and offset come from page_of, so a request without both size and current reads the
        // first 10 records.
        auto found = history->list(filter, page.limit(), page.offset);
        if (!found) return failed(c, found.error());
        page.total = found->total;
        nlohmann::ordered_json data;
        data["total"] = found->total;
        // With no matching record, "list" stays null rather than an empty array, next to a total
        // of 0.
        data["list"] = nullptr;
        if (!found->records.empty()) {
            auto& list = data["list"] = nlohmann::ordered_json::array();
            for (const auto& r : found->records) list.push_back(r.to_json());
        }
        data["page"] = page.to_json();
        ok(c, data);
    });
    // The statistics use only `since`; the list's other filters are not read here.
    g.get("/stats", [history](Context& c) {
        auto sum = history->stats(since_of(c));
        if (!sum) return failed(c, sum.error());
        ok(c, sum->to_json());
    });
}

}  // namespace qv::kb::api
