#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/app_error.hpp"
#include "json/codec.hpp"
#include "server/client.hpp"

// Moving the daemon's content to another machine: the daemon writes or reads the data file at the
// path the user chose; the application only hands the path over and returns the daemon's summary.
namespace qv::app {

class CommandRegistry;

struct MultiTableResult {
    std::string file_path;
    std::int64_t total_tables = 0;
    std::int64_t processed_tables = 0;
    std::int64_t total_records = 0;
    std::string processing_time;  // as the daemon formats it
    // Failures inside the run; not a failure of the command. Missing or null: absent, written as null.
    std::optional<std::vector<std::string>> errors;

    friend bool operator==(const MultiTableResult&, const MultiTableResult&) = default;
};

struct SysPathBody {
    std::string path;
};

// `path` goes to the daemon unchanged (not trimmed, resolved or checked; empty included). Waits as
// long as the daemon takes.
AppResult<MultiTableResult> sys_export(const DaemonClient& client, std::string_view path);
AppResult<MultiTableResult> sys_import(const DaemonClient& client, std::string_view path);

// Registers `sys_export` and `sys_import`.
void install_sys_commands(CommandRegistry& registry);

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::MultiTableResult> {
    using T = qv::app::MultiTableResult;
    static constexpr std::string_view name = "MultiTableResult";
    static inline const auto fields = std::tuple{
        required("file_path", &T::file_path),
        required("total_tables", &T::total_tables),
        required("processed_tables", &T::processed_tables),
        required("total_records", &T::total_records),
        required("processing_time", &T::processing_time),
        optional("errors", &T::errors),
    };
};

template <>
struct qv::json::Record<qv::app::SysPathBody> {
    static constexpr std::string_view name = "SysPathBody";
    static inline const auto fields = std::tuple{
        required("path", &qv::app::SysPathBody::path),
    };
};
