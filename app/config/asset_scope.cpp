/*
 * Decides which absolute file paths an AssetScope allows. check rejects relative paths and any
 * path containing "..". It resolves one level of symbolic link and canonicalises existing paths,
 * then allows the result if it matches an open pattern, or if it matches a media pattern and looks
 * like an image or video. Patterns are matched component by component and case-insensitively, with
 * "**" spanning zero or more components. A hidden component must be spelled out in the pattern, so
 * "**" never reaches into a dot folder.
 */
#include "config/asset_scope.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>

#include "text/wildcard.hpp"

namespace qv::config {

namespace fs = std::filesystem;

namespace {

// Empty components are dropped, so "/a//b/" gives ["a", "b"] and leading, doubled and trailing
// slashes do not matter.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        auto j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Under this rule "*" does not match ".cache", but ".c*" does.
bool component_match(std::string_view pat, std::string_view name) {
    // A hidden component is matched only by a pattern that spells its dot.
    if (!name.empty() && name[0] == '.' && (pat.empty() || pat[0] != '.')) return false;
    return text::wildcard_match(pat, name, text::Case::Insensitive);
}

// Recursive matching over both component lists, each advanced from its own index.
bool match_from(const std::vector<std::string_view>& pat, std::size_t pi, const std::vector<std::string_view>& path,
                std::size_t ni) {
    if (pi == pat.size()) return ni == path.size();
    if (pat[pi] == "**") {
        // Zero or more non-hidden components.
        for (std::size_t k = ni;; ++k) {
            if (match_from(pat, pi + 1, path, k)) return true;
            if (k == path.size() || (!path[k].empty() && path[k][0] == '.')) return false;
        }
    }
    if (ni == path.size()) return false;
    return component_match(pat[pi], path[ni]) && match_from(pat, pi + 1, path, ni + 1);
}

std::string expand_home(const std::string& pattern, const fs::path& home) {
    constexpr std::string_view var = "$HOME";
    if (!pattern.starts_with(var)) return pattern;
    std::string out = home.string() + pattern.substr(var.size());
    // The literal leading folders are resolved the way request paths are.
    const auto wild = out.find_first_of("*?[");
    const auto cut = out.rfind('/', wild == std::string::npos ? out.size() : wild);
    if (cut == std::string::npos || cut == 0) return out;
    std::error_code ec;
    fs::path head = fs::weakly_canonical(fs::path(out.substr(0, cut)), ec);
    if (ec) return out;
    return head.string() + out.substr(cut);
}

std::string ext_lower(const fs::path& p) {
    std::string e = p.extension().string();
    std::transform(e.begin(), e.end(), e.begin(), lower);
    return e;
}

}  // namespace

bool path_glob_match(std::string_view pattern, std::string_view path) {
    return match_from(components(pattern), 0, components(path), 0);
}

namespace {
const std::array<std::string_view, 11> image_ext = {".png", ".jpg",  ".jpeg", ".gif", ".webp", ".bmp",
                                                    ".ico", ".avif", ".heic", ".tif", ".tiff"};
const std::array<std::string_view, 8> video_ext = {".mp4", ".m4v", ".mov", ".webm", ".mkv", ".avi", ".ogv", ".ogg"};
}  // namespace

// Decides by extension alone, case-insensitively, and never opens the file.
bool has_media_extension(const fs::path& path) {
    const std::string ext = ext_lower(path);
    return std::find(image_ext.begin(), image_ext.end(), ext) != image_ext.end() ||
           std::find(video_ext.begin(), video_ext.end(), ext) != video_ext.end();
}

// Reads at most 16 bytes. A missing or unreadable file reads nothing and so matches no signature.
// An image extension must be backed by an image signature, and a video extension by a video one.
bool is_media_file(const fs::path& path) {
    const std::string ext = ext_lower(path);
    const bool image = std::find(image_ext.begin(), image_ext.end(), ext) != image_ext.end();
    const bool video = std::find(video_ext.begin(), video_ext.end(), ext) != video_ext.end();
    if (!image && !video) return false;

    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 16> b{};
    in.read(reinterpret_cast<char*>(b.data()), b.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    auto starts = [&](std::string_view sig, std::size_t at = 0) {
        return got >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
    };
    const bool ftyp = starts("ftyp", 4);  // ISO media: MP4, MOV, AVIF, HEIC
    const bool riff = starts("RIFF");
    if (image) {
        return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF8") ||
               (riff && starts("WEBP", 8)) || starts("BM") || starts(std::string_view("\0\0\1\0", 4)) || ftyp ||
               starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4));
    }
    return ftyp || starts("\x1a\x45\xdf\xa3") || (riff && starts("AVI ", 8)) || starts("OggS");
}

// The open patterns allow everything under two folders of the home directory. The single media
// pattern "**" covers every path without a hidden component, subject to the media test.
AssetScope::AssetScope(const fs::path& home) {
    for (const char* p : {"$HOME/.Quorvane/thumb-video/**", "$HOME/.Quorvane/editor-assets/**"}) {
        open_.push_back(expand_home(p, home));
    }
    media_.push_back("**");
}

AssetScope::Decision AssetScope::check(const fs::path& requested) const {
    // A default Decision is a refusal, which every early return relies on.
    Decision d;
    if (!requested.is_absolute()) return d;
    for (const auto& part : requested) {
        if (part == "..") return d;
    }
    std::error_code ec;
    fs::path path = requested;
    // Only the first link is read here; a relative target is taken from the link's own folder. Any
    // further links are resolved by canonical when the target exists.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return d;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    if (fs::exists(path, ec)) {
        fs::path canonical = fs::canonical(path, ec);
        if (ec) return d;
        path = canonical;
    }
    // The resolved path is returned even when the path is refused.
    d.path = path;
    const std::string text = path.string();
    for (const auto& p : open_) {
        if (path_glob_match(p, text)) {
            d.allowed = true;
            return d;
        }
    }
    for (const auto& p : media_) {
        // A missing file is left to the caller's 404; only an existing one can prove what it is, and
        // only a regular one is opened to see, as a pipe would hold the reader until a writer came.
        const bool present = fs::exists(path, ec);
        const bool media = present ? fs::is_regular_file(path, ec) && is_media_file(path) : has_media_extension(path);
        if (path_glob_match(p, text) && media) {
            d.allowed = true;
            return d;
        }
    }
    return d;
}

}  // namespace qv::config
