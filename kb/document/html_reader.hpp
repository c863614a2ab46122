#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "document/html_sandbox.hpp"
#include "util/cancel_token.hpp"

struct GumboInternalNode;

namespace qv::kb::document {

// The one HTML reader of the service: an HTML5 tree of the markup, flattened beyond kMaxHtmlDepth,
// without the parser's error list (each recorded error copies the stack of open elements, so a
// deep page took memory by the square of its depth). The tree builder runs within limits that grow
// with the markup (parse_limits_for), as many runs at once as the shared ParseBudget allows; markup that would need more is read once more without its
// formatting elements, which the tree builder copies again and again, and which add no text, and
// markup too dense with elements even then as its text alone, parted into lines where its blocks
// end, so a long table or list keeps its words.
// Which run read the markup.
enum class HtmlReading { Whole, WithoutFormatting, TextAlone };

class HtmlTree {
  public:
    static std::expected<HtmlTree, ParseFailure> parse(std::string_view html,
                                                       const CancelToken& cancel = CancelToken());
    HtmlTree(HtmlTree&& other) noexcept = default;
    HtmlTree& operator=(HtmlTree&&) = delete;

    const GumboInternalNode* root() const;
    // Memory the tree builder took.
    std::size_t arena_bytes() const { return tree_.arena_bytes(); }
    HtmlReading reading() const { return reading_; }

  private:
    HtmlTree(std::unique_ptr<std::string> markup, SandboxedTree tree, HtmlReading reading)
        : markup_(std::move(markup)), tree_(std::move(tree)), reading_(reading) {}
    // The tree points into the markup it was built from, so a rewritten copy lives as long as it.
    std::unique_ptr<std::string> markup_;
    SandboxedTree tree_;
    HtmlReading reading_;
};

// What a failed parse tells the user.
inline constexpr std::string_view kHtmlTooComplexText =
    "HTML 结构过于复杂（嵌套或标签过多），超出解析的内存或时间上限，未导入";
inline constexpr std::string_view kHtmlParserFailedText = "HTML 解析进程无法启动";
inline constexpr std::string_view kHtmlParserKilledText = "系统内存不足，HTML 解析进程被系统结束，未导入，请稍后再试";
std::string_view parse_failure_text(ParseFailure failure);

}  // namespace qv::kb::document
