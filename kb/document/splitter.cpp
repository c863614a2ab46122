/*
 * Cuts a document body into numbered chunks for storage. The body is decoded into code points and
 * split into sections at Markdown-style heading lines, so a chunk never spans two sections. Each
 * section longer than the chunk size is cut into windows, ending just after a sentence boundary
 * when one lies in a window's last 40 percent, and each window restarts `overlap` code points
 * before the previous cut. Chunk indexes count only the non-empty chunks kept, and token_count is
 * a chunk's length in code points.
 */
#include "document/splitter.hpp"

#include "document/code_points.hpp"

namespace qv::kb::document {

namespace {

bool is_heading(std::u32string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == U' ' || line[i] == U'\t')) ++i;
    const std::size_t hashes = i;
    while (i < line.size() && line[i] == U'#') ++i;
    // Needs at least one "#" after optional spaces or tabs, then a space or tab: "## A" passes,
    // while "#A" and a bare "##" do not.
    return i > hashes && i < line.size() && (line[i] == U' ' || line[i] == U'\t');
}

std::vector<std::u32string> split_by_headings(std::u32string_view body) {
    std::vector<std::u32string> sections;
    std::u32string current;
    // Text before the first heading forms its own section. Sections are trimmed, and empty ones
    // are dropped.
    auto close = [&] {
        const std::u32string_view trimmed = detail::trim(current);
        if (!trimmed.empty()) sections.emplace_back(trimmed);
        current.clear();
    };
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = body.find(U'\n', start);
        const std::u32string_view line =
            body.substr(start, nl == std::u32string_view::npos ? std::u32string_view::npos : nl - start);
        if (is_heading(line)) close();
        current += line;
        current += U'\n';
        if (nl == std::u32string_view::npos) break;
        start = nl + 1;
    }
    close();
    return sections;
}

bool is_boundary(char32_t c) {
    switch (c) {
        case U'\n': case U'!': case U'.': case U';': case U'?':
        case 0x3002: case 0xFF01: case 0xFF1B: case 0xFF1F:
            return true;
        default:
            return false;
    }
}

void split_section(std::u32string_view section, std::size_t size, std::size_t overlap,
                   std::vector<std::u32string_view>& pieces) {
    const std::size_t n = section.size();
    if (n <= size) {
        pieces.push_back(section);
        return;
    }
    std::size_t c = 0;
    while (c < n) {
        const std::size_t e = c + size;
        if (e >= n) {
            pieces.push_back(section.substr(c));
            return;
        }
        const std::size_t lowest = c + (size * 6) / 10;
        std::size_t cut = e;
        // Scans back from the window's end to 60 percent of its size: with size 800 and c 0, it
        // looks at 799 down to 481. With no boundary there, the cut falls hard at c + size.
        for (std::size_t p = e; p-- > lowest;) {
            if (is_boundary(section[p])) {
                cut = p + 1;
                break;
            }
        }
        pieces.push_back(section.substr(c, cut - c));
        // The next window starts `overlap` before the cut if that is still past c, otherwise at
        // the cut, so c always moves forward; a boundary at 650 gives cut 651 and next c 551.
        c = (cut > overlap && cut - overlap > c) ? cut - overlap : cut;
    }
}

}  // namespace

std::vector<Chunk> split(std::string_view body, SplitConfig config) {
    // A size below 1 brings back 800 and 100, ignoring the given overlap. An overlap that is
    // negative or not below the size becomes size/8, so size 400 with overlap 500 gives 50.
    long long size = config.chunk_size;
    long long overlap = config.chunk_overlap;
    if (size < 1) {
        size = 800;
        overlap = 100;
    }
    if (overlap < 0 || overlap >= size) overlap = size / 8;

    const std::u32string text = detail::decode(body);
    std::vector<Chunk> chunks;
    for (const std::u32string& section : split_by_headings(text)) {
        std::vector<std::u32string_view> pieces;
        split_section(section, static_cast<std::size_t>(size), static_cast<std::size_t>(overlap), pieces);
        // The pieces are views into `section`, so they are used before the loop moves to the next
        // section.
        for (std::u32string_view piece : pieces) {
            const std::u32string_view trimmed = detail::trim(piece);
            if (trimmed.empty()) continue;
            Chunk chunk;
            chunk.index = static_cast<int>(chunks.size());
            chunk.content = detail::encode(trimmed);
            chunk.token_count = static_cast<int>(trimmed.size());
            chunks.push_back(std::move(chunk));
        }
    }
    return chunks;
}

}  // namespace qv::kb::document
