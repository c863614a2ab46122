#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::config {

// Path glob: letters match without regard to case, "*" and "?" stay inside one component, "**" as a
// whole component spans any number of components, and no wildcard matches a leading ".".
bool path_glob_match(std::string_view pattern, std::string_view path);

// Which local files the asset scheme may serve. The two app folders are open as a whole; elsewhere
// only image and video files outside hidden folders, checked by extension and by their first bytes.
class AssetScope {
public:
    explicit AssetScope(const std::filesystem::path& home);

    struct Decision {
        bool allowed = false;
        std::filesystem::path path;  // the resolved path to open
    };
    // `path` is absolute and already percent-decoded; ".." is refused before the scope is consulted.
    Decision check(const std::filesystem::path& path) const;

    const std::vector<std::string>& open_patterns() const { return open_; }

private:
    std::vector<std::string> open_;   // everything under these
    std::vector<std::string> media_;  // only images and videos under these
};

// True when the file's extension and its first bytes both say image or video.
bool is_media_file(const std::filesystem::path& path);
bool has_media_extension(const std::filesystem::path& path);

}  // namespace qv::config
