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

struct Chunk {
    int index = 0;         // from 0, without gaps, across the whole body
    std::string content;   // trimmed, never empty
    int token_count = 0;   // code points of content
};

// Cuts a body into sections at heading lines, then each section into windows that end, where
// possible, just after a sentence or line end.
std::vector<Chunk> split(std::string_view body, SplitConfig config);

}  // namespace qv::kb::document
