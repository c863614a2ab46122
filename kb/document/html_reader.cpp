/*
 * Builds a sandboxed HTML5 tree of the markup in up to three runs, each on cheaper markup than the
 * one before: first the whole markup flattened beyond kMaxHtmlDepth, then the same without its
 * formatting elements, then the text alone. Each run gets its own tree-memory and CPU limits,
 * scaled to the size of the original markup. Only a run that fails by going over its limits leads
 * to the next run. The file also maps each ParseFailure to the text the user is shown.
 */
#include "document/html_reader.hpp"

#include <gumbo.h>

#include <optional>
#include <utility>

#include "document/html_rewrite.hpp"
#include "util/request_context.hpp"

namespace qv::kb::document {

std::expected<HtmlTree, ParseFailure> HtmlTree::parse(std::string_view html, const CancelToken& cancel) {
    using std::chrono::milliseconds;
    // When the rewrite gives nullopt, the original `html` is parsed instead. Rewritten markup is
    // kept on the heap, so the tree's pointers into it stay valid when it moves into the HtmlTree.
    auto attempt = [&](HtmlReading reading, std::expected<std::optional<std::string>, ParseFailure> rewritten,
                       std::size_t tree_bytes_per_byte,
                       milliseconds cpu_per_mib) -> std::expected<HtmlTree, ParseFailure> {
        if (!rewritten) return std::unexpected(rewritten.error());
        auto markup = *rewritten ? std::make_unique<std::string>(std::move(**rewritten)) : nullptr;
        auto tree = SandboxedTree::parse(markup ? std::string_view(*markup) : html,
                                         parse_limits_for(html.size(), tree_bytes_per_byte, cpu_per_mib), cancel);
        if (!tree) return std::unexpected(tree.error());
        return HtmlTree(std::move(markup), std::move(*tree), reading);
    };
    // The first run admits the tree and the time of any ordinary markup (the densest took up to
    // 1.14 s of CPU per MiB on a loaded machine); the three together stay within 2 s per MiB (and
    // 0.15 s). Only the text alone needs little memory.
    auto tree = attempt(HtmlReading::Whole, flattened(html, kMaxHtmlDepth, false, cancel), kTreeBytesPerMarkupByte, milliseconds(1500));
    // Success, cancellation, a killed parser or a failure to start all return at once; only
    // OverLimits goes on to the next run.
    if (tree || tree.error() != ParseFailure::OverLimits) return tree;
    bool dropped_formatting = false;
    auto plain = flattened(html, kMaxHtmlDepth, true, cancel, &dropped_formatting);
    // If no formatting element was dropped, the markup is the same as in the first run and would
    // go over the limits again, so this run is skipped.
    if (dropped_formatting) {
        auto without_formatting = attempt(HtmlReading::WithoutFormatting, std::move(plain), kTreeBytesPerMarkupByte, milliseconds(350));
        if (without_formatting || without_formatting.error() != ParseFailure::OverLimits) return without_formatting;
    }
    auto text = text_markup(html, cancel);
    if (!text) return std::unexpected(text.error());
    // The text alone has few elements, so its run gets 12 tree bytes per markup byte and 150 ms of
    // CPU per MiB.
    return attempt(HtmlReading::TextAlone, std::optional<std::string>(std::move(*text)), 12, milliseconds(150));
}

const GumboInternalNode* HtmlTree::root() const {
    return tree_.output()->document;
}

std::string_view parse_failure_text(ParseFailure failure) {
    switch (failure) {
        case ParseFailure::OverLimits:
            return kHtmlTooComplexText;
        case ParseFailure::Cancelled:
            return RequestContext::kCanceledText;
        case ParseFailure::Killed:
            return kHtmlParserKilledText;
        case ParseFailure::Failed:
            break;
    }
    // Reached by Failed and by any value outside the enum.
    return kHtmlParserFailedText;
}

}  // namespace qv::kb::document
