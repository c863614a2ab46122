/*
 * Declares the daemon's dashboard figures: per-area counters for articles, accounts, publishing
 * and engagement records, grouped into DashboardData, plus engagement totals with a per-date
 * series in OverviewData. Every member has a zero or empty default, and each Record table marks
 * every key defaulted, so a partial or empty reply still decodes. RecordDash is shared by both
 * top-level records, and ChartData repeats its five counters with a date.
 */
#pragma once

// The dashboard's figures as the daemon computes them. Every key may be left out (0, "", [] or a
// record of zeros), but a key that is there must hold its type: null is no figure.

#include <cstdint>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace qv::app {

struct ArticleDash {
    // All counters are signed 64-bit. Nothing here checks that they are non-negative or that
    // published stays within count.
    std::int64_t count = 0, published = 0, new_week = 0, pub_week = 0;
};
struct AccountDash {
    std::int64_t count = 0, logged = 0, plat_count = 0;
};
struct PublishDash {
    std::int64_t count = 0, success = 0, part_success = 0, failed = 0;
};
struct RecordDash {
    std::int64_t read_num = 0, comment_num = 0, share_num = 0, collect_num = 0, like_num = 0;
};
struct ChartData {
    // The date is kept as the daemon's text; nothing here parses or orders it.
    std::string date;
    std::int64_t read_num = 0, comment_num = 0, share_num = 0, collect_num = 0, like_num = 0;
};
struct DashboardData {
    ArticleDash article_data;
    AccountDash account_data;
    PublishDash publish_data;
    RecordDash record_data;
};
struct OverviewData {
    RecordDash record_data;
    // Each entry is one point of the series, kept in the order the daemon sent.
    std::vector<ChartData> chart_data;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::ArticleDash> {
    using T = qv::app::ArticleDash;
    static constexpr std::string_view name = "ArticleDash";
    static inline const auto fields = std::tuple{defaulted("count", &T::count), defaulted("published", &T::published),
                                                 defaulted("new_week", &T::new_week), defaulted("pub_week", &T::pub_week)};
};
template <>
struct qv::json::Record<qv::app::AccountDash> {
    using T = qv::app::AccountDash;
    static constexpr std::string_view name = "AccountDash";
    static inline const auto fields = std::tuple{defaulted("count", &T::count), defaulted("logged", &T::logged),
                                                 defaulted("plat_count", &T::plat_count)};
};
template <>
struct qv::json::Record<qv::app::PublishDash> {
    using T = qv::app::PublishDash;
    static constexpr std::string_view name = "PublishDash";
    static inline const auto fields = std::tuple{defaulted("count", &T::count), defaulted("success", &T::success),
                                                 defaulted("part_success", &T::part_success),
                                                 defaulted("failed", &T::failed)};
};
template <>
struct qv::json::Record<qv::app::RecordDash> {
    using T = qv::app::RecordDash;
    static constexpr std::string_view name = "RecordDash";
    static inline const auto fields =
        std::tuple{defaulted("read_num", &T::read_num), defaulted("comment_num", &T::comment_num),
                   defaulted("share_num", &T::share_num), defaulted("collect_num", &T::collect_num),
                   defaulted("like_num", &T::like_num)};
};
template <>
struct qv::json::Record<qv::app::ChartData> {
    using T = qv::app::ChartData;
    static constexpr std::string_view name = "ChartData";
    // date defaults to the empty string, so an entry that holds only counters still decodes.
    static inline const auto fields =
        std::tuple{defaulted("date", &T::date), defaulted("read_num", &T::read_num),
                   defaulted("comment_num", &T::comment_num), defaulted("share_num", &T::share_num),
                   defaulted("collect_num", &T::collect_num), defaulted("like_num", &T::like_num)};
};
template <>
struct qv::json::Record<qv::app::DashboardData> {
    using T = qv::app::DashboardData;
    static constexpr std::string_view name = "DashboardData";
    // A missing nested record decodes as all zeros, so an absent article_data gives count 0,
    // published 0, new_week 0 and pub_week 0.
    static inline const auto fields =
        std::tuple{defaulted("article_data", &T::article_data), defaulted("account_data", &T::account_data),
                   defaulted("publish_data", &T::publish_data), defaulted("record_data", &T::record_data)};
};
template <>
struct qv::json::Record<qv::app::OverviewData> {
    using T = qv::app::OverviewData;
    static constexpr std::string_view name = "OverviewData";
    // A missing chart_data gives an empty series, and a missing record_data gives five zero
    // totals.
    static inline const auto fields =
        std::tuple{defaulted("record_data", &T::record_data), defaulted("chart_data", &T::chart_data)};
};
