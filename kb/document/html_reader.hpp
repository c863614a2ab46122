#pragma once

#include <memory>
#include <string>
#include <string_view>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace qv::kb::document {

// Elements nested deeper than this are laid flat into their ancestor at this depth, as browsers do:
// the tree builder's time grows with the square of the depth, and nothing else bounds it.
inline constexpr std::size_t kMaxHtmlDepth = 512;

// The markup with every start tag that would open an element beyond `max_depth` removed, its end
// tag too (a block's end tag becomes <br>, so its line break stays). Text is never touched, and
// markup that never nests that deep comes back unchanged.
std::string flatten_nesting(std::string_view html, std::size_t max_depth = kMaxHtmlDepth);

// The one HTML reader of the service: an HTML5 tree of the markup, flattened beyond kMaxHtmlDepth,
// without the parser's error list (each recorded error copies the stack of open elements, so a
// deep page took memory by the square of its depth).
class HtmlTree {
  public:
    explicit HtmlTree(std::string_view html);
    HtmlTree(HtmlTree&& other) noexcept;
    HtmlTree& operator=(HtmlTree&&) = delete;
    ~HtmlTree();

    // nullptr only when the parser ran out of memory.
    const GumboInternalNode* root() const;

  private:
    // The tree points into the markup it was built from, so a flattened copy lives as long as it.
    std::unique_ptr<std::string> flat_;
    GumboInternalOutput* output_ = nullptr;
};

}  // namespace qv::kb::document
