/*
 * Decides which executable runs each of the two sidecars, and keeps the per-user override folder
 * and its version table. The table is a flat JSON object in versions.json that maps a plain
 * executable name to its version text. Reads fall back to an empty table on any failure; writes go
 * to a temporary file that is then renamed over the table. resolve_binary first takes an override
 * whose recorded version is not below the kind's baseline and whose file is a regular file.
 * Otherwise it walks install_candidates in order and logs every path it tried when none exists.
 */
#include "server/binary_path.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "json/codec.hpp"
#include "text/utf8.hpp"
#include "util/data_dir.hpp"
#include "util/semver.hpp"

namespace qv::app {

namespace fs = std::filesystem;

std::string_view executable_name(SidecarKind kind) {
    return kind == SidecarKind::Server ? "quorvane_server" : "quorvane_kb";
}

std::string_view baseline_version(SidecarKind kind) {
    return kind == SidecarKind::Server ? "v2.3.7" : "v2.3.0";
}

std::string_view missing_binary_text(SidecarKind kind) {
    return kind == SidecarKind::Server ? "外部服务组件缺失，请重新安装应用" : "知识库外部组件缺失，请重新安装应用";
}

std::string suffixed_name(SidecarKind kind) { return fmt::format("{}-{}", executable_name(kind), kTargetTriple); }

// Absent when qv::home_dir gives nothing, which makes every path built below it absent too.
std::optional<fs::path> override_dir() {
    auto home = qv::home_dir();
    if (!home) return std::nullopt;
    return *home / ".Quorvane" / "bin";
}

std::optional<fs::path> staging_dir() {
    auto dir = override_dir();
    if (!dir) return std::nullopt;
    return *dir / ".staging";
}

std::optional<fs::path> override_binary_path(SidecarKind kind) {
    auto dir = override_dir();
    if (!dir) return std::nullopt;
    return *dir / suffixed_name(kind);
}

namespace {

// Errors such as a missing file or a denied permission read as false rather than throwing, so a
// bad candidate is simply skipped.
bool names_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows symbolic links
}

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

// A missing file, a read error, or text that is not an object of strings each give an empty table;
// a table is never partly read.
OverrideVersions read_override_versions() {
    auto dir = override_dir();
    if (!dir) return {};
    std::ifstream in(*dir / "versions.json", std::ios::binary);
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return {};
    auto parsed = json::read<std::map<std::string, std::string>>(buffer.str());
    if (!parsed) return {};
    return OverrideVersions(parsed->begin(), parsed->end());
}

std::string serialize_override_versions(const OverrideVersions& versions) {
    // An empty table is written as {} on one line. Otherwise there is one pair per line, each key
    // and value escaped by nlohmann::json's dump, in the order the unordered map happens to
    // iterate.
    if (versions.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [name, version] : versions) {
        if (!first) out += ",\n";
        first = false;
        out += "  " + nlohmann::json(name).dump() + ": " + nlohmann::json(version).dump();
    }
    out += "\n}";
    return out;
}

std::expected<void, std::string> write_override_versions(const fs::path& dir, const OverrideVersions& versions) {
    const std::string text = serialize_override_versions(versions);
    // The table is written beside itself and then renamed over the old one, so a reader sees
    // either the old table or the whole new one, never a half-written file.
    const fs::path tmp = dir / "versions.json.tmp";
    {
        std::FILE* f = std::fopen(tmp.c_str(), "wb");
        if (f == nullptr) return std::unexpected(fmt::format("写入版本表失败: {}", os_error(errno)));
        const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // errno is saved before fclose because fclose may overwrite it. When only the close
        // failed, the close's errno is reported instead.
        const int write_err = errno;
        const bool closed = std::fclose(f) == 0;
        if (!written || !closed) {
            return std::unexpected(fmt::format("写入版本表失败: {}", os_error(written ? errno : write_err)));
        }
    }
    std::error_code ec;
    fs::rename(tmp, dir / "versions.json", ec);
    if (ec) return std::unexpected(fmt::format("提交版本表失败: {}", ec.message()));
    return {};
}

std::expected<void, std::string> set_override_version(std::string_view name, std::string_view version) {
    auto dir = override_dir();
    if (!dir) return std::unexpected(std::string("无法定位用户主目录"));
    std::error_code ec;
    // The folder may not exist before the first override is set; creating it when it already
    // exists is no error.
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(fmt::format("创建覆盖目录失败: {}", ec.message()));
    // This is a read-modify-write, so an unreadable table is replaced by one holding only this
    // entry.
    auto versions = read_override_versions();
    versions[std::string(name)] = std::string(version);
    return write_override_versions(*dir, versions);
}

std::expected<void, std::string> remove_override_version(std::string_view name) {
    auto dir = override_dir();
    if (!dir) return std::unexpected(std::string("无法定位用户主目录"));
    auto versions = read_override_versions();
    auto it = versions.find(std::string(name));
    // Removing a name that is not in the table writes nothing and succeeds.
    if (it == versions.end()) return {};
    versions.erase(it);
    return write_override_versions(*dir, versions);
}

// /proc/self/exe is the Linux link to the running executable. When it cannot be read, the
// executable folder stays absent and only the other roots are searched.
SearchRoots SearchRoots::of_running_app(std::expected<fs::path, std::string> resource_dir) {
    SearchRoots roots{std::move(resource_dir), std::nullopt, std::nullopt};
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) roots.executable_dir = exe.parent_path();
#if defined(QV_DEV_BUILD) && defined(QV_SOURCE_DIR)
    roots.source_dir = fs::path(QV_SOURCE_DIR);
#endif
    return roots;
}

// For Server with all three roots present, the order is as follows. The executable folder comes
// first, with quorvane_server-x86_64-unknown-linux-gnu, then quorvane_server, then
// quorvane_server.exe. Next comes the resource folder's parent /MacOS with the suffixed and the
// plain names, then source/bin with the same two names. The .exe name is tried only in the
// executable folder.
std::vector<fs::path> install_candidates(const SearchRoots& roots, SidecarKind kind) {
    const std::string name(executable_name(kind));
    const std::string suffixed = suffixed_name(kind);
    std::vector<fs::path> out;
    if (roots.executable_dir) {
        out.push_back(*roots.executable_dir / suffixed);
        out.push_back(*roots.executable_dir / name);
        out.push_back(*roots.executable_dir / (name + ".exe"));
    }
    // A resource folder that is its own parent, such as /, gives no bundle folder.
    if (roots.resource_dir && roots.resource_dir->has_parent_path() &&
        roots.resource_dir->parent_path() != *roots.resource_dir) {
        const fs::path bundle = roots.resource_dir->parent_path() / "MacOS";
        out.push_back(bundle / suffixed);
        out.push_back(bundle / name);
    }
    if (roots.source_dir) {
        out.push_back(*roots.source_dir / "bin" / suffixed);
        out.push_back(*roots.source_dir / "bin" / name);
    }
    return out;
}

namespace {

// An override qualifies only when four things hold: the table names this kind, both the recorded
// version and the baseline parse, compare_versions does not rank the recorded version below the
// baseline, and the override file is a regular file. Any other case falls back to the install
// search without a log line.
std::optional<fs::path> qualifying_override(SidecarKind kind) {
    auto versions = read_override_versions();
    auto it = versions.find(std::string(executable_name(kind)));
    if (it == versions.end()) return std::nullopt;
    auto value = parse_version(it->second);
    auto baseline = parse_version(baseline_version(kind));
    if (!value || !baseline || compare_versions(*value, *baseline) < 0) return std::nullopt;
    auto path = override_binary_path(kind);
    if (!path || !names_regular_file(*path)) return std::nullopt;
    return path;
}

}  // namespace

std::expected<fs::path, std::string> resolve_binary(const SearchRoots& roots, SidecarKind kind,
                                                    const std::function<void(const std::string&)>& log) {
    // The override is tried even when the resource folder failed, so a qualifying override still
    // runs. Only after that is the resource folder's failure text returned unchanged.
    if (auto chosen = qualifying_override(kind)) return *chosen;
    if (!roots.resource_dir) return std::unexpected(roots.resource_dir.error());
    const auto candidates = install_candidates(roots, kind);
    for (const auto& candidate : candidates) {
        if (names_regular_file(candidate)) return candidate;
    }
    // Every candidate path goes into one comma-separated line for the log, decoded lossily so that
    // a path which is not UTF-8 still prints. The user gets only the kind's short
    // missing-component text.
    std::string tried;
    for (const auto& candidate : candidates) {
        if (!tried.empty()) tried += ", ";
        tried += text::decode_lossy(candidate.native());
    }
    const std::string line = fmt::format("{} binary not found, tried: {}", executable_name(kind), tried);
    if (log) {
        log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return std::unexpected(std::string(missing_binary_text(kind)));
}

}  // namespace qv::app
