#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"

namespace qv::sysinfo {

struct SystemInfo {
    std::string os_name;
    std::string os_version;
    std::string hostname;
    std::string arch;
    std::uint64_t cpu_count = 1;

    friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// A value of an os-release text ("NAME", "VERSION_ID"), unquoted; empty when the key is missing.
std::string os_release_value(std::string_view text, std::string_view key);

// Never fails: what the system does not report reads "Unknown". `release_files` are tried in order;
// the default is the distribution's two usual places.
SystemInfo collect();
SystemInfo collect(const std::vector<std::filesystem::path>& release_files);

}  // namespace qv::sysinfo

template <>
struct qv::json::Record<qv::sysinfo::SystemInfo> {
    using T = qv::sysinfo::SystemInfo;
    static constexpr std::string_view name = "SystemInfo";
    static inline const auto fields = std::tuple{
        required("os_name", &T::os_name),
        required("os_version", &T::os_version),
        required("hostname", &T::hostname),
        required("arch", &T::arch),
        required("cpu_count", &T::cpu_count),
    };
};
