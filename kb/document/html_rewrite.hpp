#pragma once

#include <gumbo.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "document/html_sandbox.hpp"
#include "util/cancel_token.hpp"

// A model of the HTML tokenizer and of the tree builder's stack of open elements, and the rewrites
// of markup read through it before a tree is built of it.
namespace qv::kb::document {

// The elements after whose content the text extraction starts a new line.
bool ends_line(GumboTag tag);

// Elements nested deeper than this are laid flat into their ancestor at this depth, as browsers do:
// the tree builder's time grows with the square of the depth, and nothing else bounds it.
inline constexpr std::size_t kMaxHtmlDepth = 512;

// The markup with every start tag that would open an element beyond `max_depth` removed, its end
// tag too (a block's end tag becomes <br>, so its line break stays); with `drop_formatting`, also
// every tag of a formatting element (b, i, a, font, ...). It acts only where the tokenizer reads
// tags, never inside raw text, CDATA, comments or attribute values; text is never touched, and
// markup nested no deeper than `max_depth` comes back unchanged. A cancelled request stops it.
std::expected<std::string, ParseFailure> flatten_nesting(std::string_view html,
                                                         std::size_t max_depth = kMaxHtmlDepth,
                                                         bool drop_formatting = false,
                                                         const CancelToken& cancel = CancelToken());

// As flatten_nesting, but nothing when the markup needs no change. `dropped_formatting`, when
// given, tells whether any formatting element was left out.
std::expected<std::optional<std::string>, ParseFailure> flattened(std::string_view html,
                                                                  std::size_t max_depth, bool drop_formatting,
                                                                  const CancelToken& cancel,
                                                                  bool* dropped_formatting = nullptr);

// The markup's text alone, as markup of a few elements: for a page too dense with elements for a
// tree of them within the limits.
std::expected<std::string, ParseFailure> text_markup(std::string_view html, const CancelToken& cancel);

}  // namespace qv::kb::document
