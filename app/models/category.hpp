#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"

// Account categories as the automation daemon keeps them, and the bodies and results of their
// membership changes.
namespace qv::app {

struct CategoryRaw {
    std::optional<std::uint64_t> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::int64_t> account_count;  // the daemon's count, passed on even when negative
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    friend bool operator==(const CategoryRaw&, const CategoryRaw&) = default;
};

// The interface's view carries the daemon's record field for field, written with all six keys.
using Category = CategoryRaw;

struct CategoryFormBody {
    std::string name;
    std::string description;  // "" when the user gave none; never null
};

struct SetCategoriesForAccountBody {
    std::vector<std::uint64_t> cids;  // the account's whole category list after the change
};

// Adding accounts to a category and deleting a category's accounts take the same body.
struct AddAccountsToCategoryBody {
    std::vector<std::uint64_t> aids;
};

struct AddAccountsToCategoryResult {
    std::uint64_t total = 0;
    std::uint64_t added = 0;
    std::uint64_t skipped = 0;

    friend bool operator==(const AddAccountsToCategoryResult&, const AddAccountsToCategoryResult&) = default;
};

struct DeleteAccountsInCategoryResult {
    std::uint64_t total = 0;
    std::uint64_t deleted = 0;

    friend bool operator==(const DeleteAccountsInCategoryResult&, const DeleteAccountsInCategoryResult&) = default;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::CategoryRaw> {
    using T = qv::app::CategoryRaw;
    static constexpr std::string_view name = "CategoryRaw";
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("name", &T::name),
        optional("description", &T::description),
        optional("account_count", &T::account_count),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
    };
};

template <>
struct qv::json::Record<qv::app::CategoryFormBody> {
    using T = qv::app::CategoryFormBody;
    static constexpr std::string_view name = "CategoryFormBody";
    static inline const auto fields = std::tuple{
        required("name", &T::name),
        required("description", &T::description),
    };
};

template <>
struct qv::json::Record<qv::app::SetCategoriesForAccountBody> {
    using T = qv::app::SetCategoriesForAccountBody;
    static constexpr std::string_view name = "SetCategoriesForAccountBody";
    static inline const auto fields = std::tuple{required("cids", &T::cids)};
};

template <>
struct qv::json::Record<qv::app::AddAccountsToCategoryBody> {
    using T = qv::app::AddAccountsToCategoryBody;
    static constexpr std::string_view name = "AddAccountsToCategoryBody";
    static inline const auto fields = std::tuple{required("aids", &T::aids)};
};

template <>
struct qv::json::Record<qv::app::AddAccountsToCategoryResult> {
    using T = qv::app::AddAccountsToCategoryResult;
    static constexpr std::string_view name = "AddAccountsToCategoryResult";
    static inline const auto fields = std::tuple{
        required("total", &T::total),
        required("added", &T::added),
        required("skipped", &T::skipped),
    };
};

template <>
struct qv::json::Record<qv::app::DeleteAccountsInCategoryResult> {
    using T = qv::app::DeleteAccountsInCategoryResult;
    static constexpr std::string_view name = "DeleteAccountsInCategoryResult";
    static inline const auto fields = std::tuple{
        required("total", &T::total),
        required("deleted", &T::deleted),
    };
};
