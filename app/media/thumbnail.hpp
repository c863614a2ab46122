#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Covers for videos saved without one: the first frame, taken by ffmpeg from the search path and
// kept as a PNG file in the data folder's `thumb-video`. Every failure gives no cover.
namespace qv::app {

// How long ffmpeg may run on one video before it is killed.
inline constexpr std::chrono::seconds kFrameTimeLimit{30};

struct FrameExtraction {
    std::string program = "ffmpeg";
    // Folders searched for the program, as in PATH; absent: the process's PATH.
    std::optional<std::string> search_path;
    std::chrono::milliseconds limit = kFrameTimeLimit;
};

// The text after the last "." of the whole path (or the whole path), lower-cased, names a video.
bool is_video(std::string_view path);

// The path of a new PNG of the video's first frame, or none.
std::optional<std::string> first_video_frame_to_file(std::string_view path, const FrameExtraction& how = {});

// The covers to send: `thumb` when it has any, else the first frame of the first file.
std::vector<std::string> resolve_video_thumb(const std::vector<std::string>& files, std::vector<std::string> thumb,
                                             const FrameExtraction& how = {});

}  // namespace qv::app
