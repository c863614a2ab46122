/*
 * Scans Markdown text for image links and returns the target of the first one that names a local
 * path.
 */
#include "media/markdown.hpp"

#include "text/whitespace.hpp"

namespace qv::app {

std::optional<std::string> first_img_src_from_markdown(std::string_view markdown) {
    std::size_t from = 0;
    while (true) {
        const std::size_t bang = markdown.find("![", from);
        if (bang == std::string_view::npos) return std::nullopt;
        const std::size_t mark = bang + 2;
        from = mark;
        const std::size_t open = markdown.find("](", mark);
        if (open == std::string_view::npos) continue;
        const std::size_t close = markdown.find(')', open + 2);
        if (close == std::string_view::npos) continue;
        const std::string_view target = text::trim(markdown.substr(open + 2, close - open - 2));
        if (target.empty() || target.starts_with("http://") || target.starts_with("https://") ||
            target.starts_with("data:")) {
            continue;
        }
        return std::string(target);
    }
}

}  // namespace qv::app
