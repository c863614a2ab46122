#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The query of a sidecar request, from optional filters and paging:
//
//     auto query = QueryParamsBuilder()
//                      .add_optional("current", page)        // std::optional<std::int64_t>
//                      .add_optional("keyword", keyword)     // std::optional<std::string>
//                      .add_multi("aid", account_ids)        // one pair per id
//                      .build();                             // "current=1&keyword=a%20b&aid=3&aid=1"
//
// Values often come straight from the interface, so `build` percent-encodes each of them (the
// unreserved characters stay, so numbers, flags and plain ids read as before). Keys are the
// caller's own constants and go out as given.
namespace qv::app {

template <class T>
concept QueryValue = std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, std::uint8_t> ||
    std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t> || std::same_as<T, std::int64_t> ||
    std::same_as<T, std::uint64_t>;

namespace detail {
std::string query_value_text(const std::string& v);
std::string query_value_text(bool v);
std::string query_value_text(std::uint8_t v);
std::string query_value_text(std::int32_t v);
std::string query_value_text(std::uint32_t v);
std::string query_value_text(std::int64_t v);
std::string query_value_text(std::uint64_t v);
}  // namespace detail

class QueryParamsBuilder {
  public:
    using Pair = std::pair<std::string, std::string>;

    // Absent: nothing is added. Present: one pair, appended after the earlier ones.
    template <QueryValue T>
    QueryParamsBuilder& add_optional(std::string_view key, const std::optional<T>& value) {
        if (value) params_.emplace_back(std::string(key), detail::query_value_text(*value));
        return *this;
    }

    // One pair per element, in list order; duplicates stay.
    QueryParamsBuilder& add_multi(std::string_view key, std::span<const std::uint64_t> values);

    // "key=value" pairs joined by "&", values percent-encoded; empty when nothing was added.
    std::string build() const;

    // The pairs as added, values not yet encoded.
    const std::vector<Pair>& params() const { return params_; }

  private:
    std::vector<Pair> params_;
};

}  // namespace qv::app
