#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::kb::document {

// Chunking parameters in code points. A size below 1 stands for 800 with an overlap of 100; an
// overlap that is negative or not below the size becomes size / 8.
struct SplitConfig {
    int chunk_size = 0;
    int chunk_overlap = 0;
};

// The smallest chunk an import asks for: a size of a few code points would make one chunk, one
// stored row and one vector per character of a large text.
inline constexpr int kMinChunkSize = 100;

// The settings an import splits with: a size from 1 up to kMinChunkSize is raised to it (the
// overlap then follows the usual rule against that size); the defaults stay the defaults.
inline SplitConfig with_size_floor(SplitConfig config) {
    if (config.chunk_size > 0 && config.chunk_size < kMinChunkSize) config.chunk_size = kMinChunkSize;
    return config;
}

struct Chunk {
    int index = 0;         // from 0, without gaps, across the whole body
    std::string content;   // trimmed, never empty
    int token_count = 0;   // code points of content
};

// Cuts a body into sections at heading lines, then each section into windows that end, where
// possible, just after a sentence or line end.
std::vector<Chunk> split(std::string_view body, SplitConfig config);

}  // namespace qv::kb::document
