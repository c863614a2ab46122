#pragma once

// Where a text names pictures, read as the document converter's Markdown reader reads it: backslash
// escapes and character references undone, pictures told from links, reference definitions only
// where a block can start, raw HTML's `src` and `srcset`, and code as text. Whoever hands an
// article's text on judges its pictures here, and changes those bytes only.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

enum class DestinationForm {
    bare,              // ![x](a.png), [label]: a.png
    angle,             // ![x](<a b.png>)
    quoted_attribute,  // src="a.png": the span holds what is between the quotes
    bare_attribute,    // src=a.png
    srcset_candidate,  // one address of a srcset
};

struct PictureDestination {
    std::size_t begin = 0;  // the destination as written (angle brackets included)
    std::size_t end = 0;
    // What goes when the picture is emptied: the span itself, or a srcset candidate with its
    // descriptor and separator.
    std::size_t drop_begin = 0;
    std::size_t drop_end = 0;
    DestinationForm form = DestinationForm::bare;
    char quote = '"';
    // The address as the reader takes it; none when a spelling in it is not one this reader can
    // undo the way the converter would.
    std::optional<std::string> address;
    bool plain = false;  // written as it reads: no escape, no character reference
};

// The pictures of a Markdown text, in the order of the text.
std::vector<PictureDestination> markdown_picture_destinations(std::string_view markdown);

// The pictures of an HTML text: the `src` and `srcset` of its tags, outside comments.
std::vector<PictureDestination> html_picture_destinations(std::string_view html);

// The text with each destination replaced by what `to` gives: none keeps it as written, the empty
// text empties it in a form the reader takes for no address at all.
using DestinationRewrite = std::function<std::optional<std::string>(const PictureDestination&)>;
std::string rewrite_destinations(std::string_view text, std::span<const PictureDestination> destinations,
                                 const DestinationRewrite& to);

}  // namespace qv::app
