#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "api/router.hpp"

namespace qv::kb::api {

// The list routes' query {size, current}; values that do not read as integers stay 0.
struct PageParam {
    int size = 0;
    int current = 0;
};

// What a list reads: `size` rows after `offset`, and the page it reports.
struct Page {
    std::int64_t total = 0;
    int size = 10;
    int current = 1;
    std::int64_t offset = 0;

    int limit() const { return size; }
    nlohmann::ordered_json to_json() const { return {{"total", total}, {"size", size}, {"current", current}}; }
};

PageParam bind_page(const Context& c);
// Both non-zero: that page; otherwise the first 10 rows, reported as page 1.
Page page_of(const PageParam& p);

}  // namespace qv::kb::api
