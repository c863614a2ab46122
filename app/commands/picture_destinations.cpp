/*
 * Finds the picture addresses in Markdown or HTML text and rewrites them in place. MarkdownReader
 * first indexes backtick runs and blank lines, then splits the text into code blocks and candidate
 * reference definitions, then scans the text between code blocks for comments, tags, autolinks,
 * links and pictures. Each destination found records its byte range, the wider range that removing
 * it drops, its written form and its decoded address; definitions are kept only when some picture
 * uses their label. html_picture_destinations reads tags alone. rewrite_destinations takes such a
 * list in ascending order and splices in replacement text quoted for each form.
 */
#include "commands/picture_destinations.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "media/image.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace qv::app {

namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Each test casts through unsigned char, because passing a negative char to the <cctype> functions
// is undefined behaviour.
bool is_alpha(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool is_alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
// Only space and tab count as blank within a line; is_space also takes line breaks and form feed.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
// Bytes 0x80 and above belong to multi-byte UTF-8 sequences.
bool ascii(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

// Code points are encoded as UTF-8 by size: U+00E9 takes the two-byte branch and gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    // NUL, values past U+10FFFF and surrogates all become U+FFFD, so the output stays valid UTF-8.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Named references that can spell a part of an address. A name outside this list leaves the
// address unread, which every reader of it takes for an address it may not use.
constexpr std::array<std::pair<std::string_view, char32_t>, 34> kNamed{{
    {"amp", '&'},    {"lt", '<'},      {"gt", '>'},     {"quot", '"'},  {"apos", '\''},  {"nbsp", 0xA0},
    {"commat", '@'}, {"sol", '/'},     {"bsol", '\\'},  {"colon", ':'}, {"period", '.'}, {"num", '#'},
    {"percnt", '%'}, {"lpar", '('},    {"rpar", ')'},   {"lsqb", '['},  {"rsqb", ']'},   {"lbrack", '['},
    {"rbrack", ']'}, {"equals", '='},  {"quest", '?'},  {"excl", '!'},  {"dollar", '$'}, {"plus", '+'},
    {"comma", ','},  {"lowbar", '_'},  {"semi", ';'},   {"ast", '*'},   {"midast", '*'}, {"Hat", '^'},
    {"grave", '`'},  {"tilde", 0x2DC}, {"verbar", '|'}, {"vert", '|'},
}};

// The length of a character reference at `at` (`&name;`, `&#n;`, `&#xh;`), 0 when there is none.
std::size_t reference_length(std::string_view s, std::size_t at) {
    // Only the reference's shape is checked here; whether a name is known is left to
    // decode_reference.
    if (at >= s.size() || s[at] != '&') return 0;
    std::size_t j = at + 1;
    if (j < s.size() && s[j] == '#') {
        ++j;
        const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        const std::size_t digits = j;
        // At most 8 digits are read, so a longer number has no ';' right after its eighth digit
        // and is no reference. Example: in "&#65;" the digits start at 2, stop at 4 where ';'
        // stands, and the length is 5.
        while (j < s.size() && j - digits < 8 &&
               (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                    : std::isdigit(static_cast<unsigned char>(s[j]))))
            ++j;
        if (j == digits || j >= s.size() || s[j] != ';') return 0;
        return j + 1 - at;
    }
    const std::size_t name = j;
    while (j < s.size() && j - name < 32 && is_alnum(s[j])) ++j;
    // Names start with a letter, hold up to 32 letters or digits and end with ';': "&amp;" has
    // length 5, while "&1a;" and "& x;" are no references and stay as text.
    if (j == name || !is_alpha(s[name]) || j >= s.size() || s[j] != ';') return 0;
    return j + 1 - at;
}

// Undoes one character reference; false when its name is not one this reader knows.
bool decode_reference(std::string_view ref, std::string& out) {
    // ref is a whole reference measured by reference_length, so dropping its first and last byte
    // leaves the name or the '#' number.
    const std::string_view body = ref.substr(1, ref.size() - 2);
    if (body.starts_with('#')) {
        const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
        const std::string_view digits = body.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        const auto [ptr, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // A number from_chars cannot read, or one too large for 32 bits, becomes U+FFFD, and
        // append_utf8 maps 0 and surrogates the same way, so a numeric reference always decodes.
        append_utf8(out, ec == std::errc() ? cp : 0xFFFD);
        return true;
    }
    for (const auto& [name, cp] : kNamed) {
        if (name == body) {
            append_utf8(out, cp);
            return true;
        }
    }
    return false;
}

// address is empty when the destination cannot be read; plain stays true only when the raw bytes
// already were the address, with no escape, reference or folding.
struct Decoded {
    std::optional<std::string> address;
    bool plain = true;
};

// A destination as the reader takes it. In Markdown a backslash before a symbol stands for the
// symbol (before a space, for a non-breaking one), and blanks are folded; in HTML only references.
Decoded decode_destination(std::string_view raw, bool markdown) {
    Decoded out;
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A backslash before a letter, a digit or a line break stays in the address as written.
        if (markdown && c == '\\' && i + 1 < raw.size() && !is_alnum(raw[i + 1]) && raw[i + 1] != '\n') {
            out.plain = false;
            // A non-ASCII byte after the backslash leaves the whole address unread.
            if (!ascii(raw[i + 1])) return {std::nullopt, false};
            if (raw[i + 1] == ' ')
                append_utf8(text, 0xA0);
            else
                text += raw[i + 1];
            ++i;
            continue;
        }
        if (const std::size_t n = reference_length(raw, i); n > 0) {
            out.plain = false;
            if (!decode_reference(raw.substr(i, n), text)) return {std::nullopt, false};
            // Moves to the reference's ';', which the loop's ++i then passes.
            i += n - 1;
            continue;
        }
        text += c;
    }
    if (markdown) {
        // The converter joins the words of a destination written over blanks and lines.
        std::string folded;
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && is_space(text[i])) ++i;
            const std::size_t word = i;
            while (i < text.size() && !is_space(text[i])) ++i;
            if (i > word) {
                if (!folded.empty()) folded += ' ';
                folded.append(text, word, i - word);
            }
        }
        // Any change counts, including dropped leading or trailing blanks. Example: " a  b\n c"
        // folds to "a b c" and is not plain.
        if (folded != text) out.plain = false;
        text = std::move(folded);
    }
    out.address = std::move(text);
    return out;
}

// A line that holds only blanks.
bool blank_line(std::string_view s, std::size_t at) {
    while (at < s.size() && is_blank(s[at])) ++at;
    // The end of the text counts as a blank line too.
    return at >= s.size() || s[at] == '\n' || s[at] == '\r';
}

// The end of a run of `c` starting at `at`.
std::size_t run_end(std::string_view s, std::size_t at, char c) {
    while (at < s.size() && s[at] == c) ++at;
    return at;
}

// pictures lists the tag's src and srcset destinations in the order the attributes appear.
struct Tag {
    std::size_t end = 0;  // just past '>'
    std::vector<PictureDestination> pictures;
};

// Each candidate's drop range runs from the start of its leading separators to past its own
// trailing comma, so removing one takes its descriptor and separator along. Example: in "a.png 1x,
// b.png 2x" the first address is "a.png" and its drop range covers "a.png 1x,"; the second's
// begins at the space before "b.png".
void add_srcset(std::string_view s, std::size_t begin, std::size_t end,
                std::vector<PictureDestination>& out) {
    std::size_t i = begin;
    while (i < end) {
        const std::size_t candidate = i;
        while (i < end && (is_space(s[i]) || s[i] == ',')) ++i;
        const std::size_t url = i;
        while (i < end && !is_space(s[i])) ++i;
        std::size_t url_end = i;
        // A comma ending the address ends the candidate, as one without a descriptor.
        bool ended = false;
        while (url_end > url && s[url_end - 1] == ',') {
            --url_end;
            ended = true;
        }
        if (!ended) {
            while (i < end && s[i] != ',') ++i;
        }
        if (i < end && s[i] == ',') ++i;
        // A candidate made only of separators names no address and is left out.
        if (url_end == url) continue;
        PictureDestination d;
        d.begin = url;
        d.end = url_end;
        d.drop_begin = candidate;
        d.drop_end = i;
        d.form = DestinationForm::srcset_candidate;
        const Decoded decoded = decode_destination(s.substr(url, url_end - url), false);
        d.address = decoded.address;
        d.plain = decoded.plain;
        out.push_back(std::move(d));
    }
}

// An HTML tag at `at` ('<' followed by a name), with the pictures its `src` and `srcset` name.
std::optional<Tag> html_tag(std::string_view s, std::size_t at) {
    // A '/' after '<' is accepted, so closing tags are read by the same rules as opening ones.
    std::size_t i = at + 1;
    if (i < s.size() && s[i] == '/') ++i;
    if (i >= s.size() || !is_alpha(s[i])) return std::nullopt;
    while (i < s.size() && (is_alnum(s[i]) || s[i] == '-')) ++i;
    Tag tag;
    while (true) {
        const std::size_t before = i;
        while (i < s.size() && is_space(s[i])) ++i;
        // Text that ends inside a tag means there is no tag.
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '>') {
            tag.end = i + 1;
            return tag;
        }
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '>') {
            tag.end = i + 2;
            return tag;
        }
        // An attribute must be separated by white space from what precedes it; otherwise the '<'
        // starts no tag.
        if (i == before) return std::nullopt;
        const std::size_t name = i;
        if (!(is_alpha(s[i]) || s[i] == '_' || s[i] == ':')) return std::nullopt;
        while (i < s.size() && (is_alnum(s[i]) || s[i] == '_' || s[i] == '.' || s[i] == ':' || s[i] == '-'))
            ++i;
        // Names are compared in lower case, so SRC and Src count as src.
        const std::string attribute = text::ascii_lower(s.substr(name, i - name));
        std::size_t j = i;
        while (j < s.size() && is_space(s[j])) ++j;
        // An attribute with no value is passed over; reading resumes at the end of its name.
        if (j >= s.size() || s[j] != '=') continue;
        ++j;
        while (j < s.size() && is_space(s[j])) ++j;
        if (j >= s.size()) return std::nullopt;
        std::size_t value = j;
        std::size_t value_end = j;
        DestinationForm form = DestinationForm::bare_attribute;
        char quote = '"';
        if (s[j] == '"' || s[j] == '\'') {
            quote = s[j];
            const std::size_t close = s.find(quote, j + 1);
            // A quote with no closing partner means no tag.
            if (close == std::string_view::npos) return std::nullopt;
            value = j + 1;
            value_end = close;
            i = close + 1;
            form = DestinationForm::quoted_attribute;
        } else {
            // An unquoted value stops at white space, a quote, '=', '<', '>' or a backtick, and
            // must not be empty.
            while (value_end < s.size() && !is_space(s[value_end]) &&
                   std::string_view("\"'=<>`").find(s[value_end]) == std::string_view::npos)
                ++value_end;
            if (value_end == value) return std::nullopt;
            i = value_end;
        }
        // Only src and srcset give pictures, on any tag name, not only img.
        if (attribute == "srcset") {
            add_srcset(s, value, value_end, tag.pictures);
        } else if (attribute == "src") {
            PictureDestination d;
            // A src's drop range is its value range, so emptying it leaves the attribute with an
            // empty value rather than removing it.
            d.begin = d.drop_begin = value;
            d.end = d.drop_end = value_end;
            d.form = form;
            d.quote = quote;
            const Decoded decoded = decode_destination(s.substr(value, value_end - value), false);
            d.address = decoded.address;
            d.plain = decoded.plain;
            tag.pictures.push_back(std::move(d));
        }
    }
}

// The end of an HTML comment starting at `at`, or 0.
std::size_t comment_end(std::string_view s, std::size_t at) {
    // An unclosed comment gives 0, so callers go on to treat its '<' as a possible tag or as text.
    if (s.substr(at, 4) != "<!--") return 0;
    const std::size_t close = s.find("-->", at + 4);
    return close == std::string_view::npos ? 0 : close + 3;
}

// The end of an autolink `<scheme:...>` or `<a@b>` at `at`, or 0.
std::size_t autolink_end(std::string_view s, std::size_t at) {
    std::size_t i = at + 1;
    bool marked = false;
    while (i < s.size() && s[i] != '>') {
        if (is_space(s[i]) || s[i] == '<') return 0;
        if (s[i] == ':' || s[i] == '@') marked = true;
        ++i;
    }
    // Needs at least one byte and a ':' or '@' before '>': "<b>" fails here, "<a:b>" passes.
    return i < s.size() && marked && i > at + 1 ? i + 1 : 0;
}

// A label's key: its words, case folded.
std::string label_key(std::string_view label) {
    // Blank runs become one space and ends are trimmed before lower_unicode is applied, so "[Foo
    // Bar]" and "[Foo Bar]" share a key.
    std::string folded;
    std::size_t i = 0;
    while (i < label.size()) {
        while (i < label.size() && is_space(label[i])) ++i;
        const std::size_t word = i;
        while (i < label.size() && !is_space(label[i])) ++i;
        if (i > word) {
            if (!folded.empty()) folded += ' ';
            folded.append(label, word, i - word);
        }
    }
    return lower_unicode(folded);
}

struct Definition {
    std::string key;
    PictureDestination destination;
};

// Holds the text and the indexes built over it: runs_ and blank_ends_ from index_runs, code_ and
// the definitions from read_blocks. closes_ and unclosed_ are caches filled by the const searches
// as they run, hence mutable.
class MarkdownReader {
  public:
    explicit MarkdownReader(std::string_view s) : s_(s) {}

    std::vector<PictureDestination> read() {
        // Order matters: the definitions read_blocks builds call bracket_end, which needs the
        // backtick index, and scan needs code_ from read_blocks.
        index_runs();
        read_blocks();
        std::size_t at = 0;
        // code_ is in text order, so the gaps between blocks are scanned left to right and no byte
        // inside a block is ever scanned.
        for (const Range& code : code_) {
            scan(at, code.first);
            at = code.second;
        }
        scan(at, s_.size());
        // Definitions are added only once every picture is seen, so a label used before or after
        // its definition both match; every definition with a used key is added, repeats of one
        // label included.
        for (Definition& definition : definitions_) {
            if (used_.contains(definition.key)) found_.push_back(std::move(definition.destination));
        }
        // Inline, tag and definition destinations are merged by start offset, the order
        // rewrite_destinations expects.
        std::ranges::sort(found_, {}, &PictureDestination::begin);
        return std::move(found_);
    }

  private:
    std::string_view s_;
    std::vector<Range> code_;  // code blocks, in order
    std::vector<Definition> definitions_;
    std::set<std::string> used_;
    std::vector<PictureDestination> found_;
    mutable std::unordered_map<std::size_t, std::size_t> closes_;  // a bracket's ']', 0 for none
    // Backtick run length to the starts of the runs of exactly that length, ascending.
    std::unordered_map<std::size_t, std::vector<std::size_t>> runs_;
    // Offsets of the line breaks a blank line follows, ascending.
    std::vector<std::size_t> blank_ends_;
    // Parentheses whose destination runs unclosed to the end given.
    mutable std::unordered_map<std::size_t, std::size_t> unclosed_;
    // Each candidate definition's text start, paired with the text start of the line after it.
    std::vector<std::pair<std::size_t, std::size_t>> definition_lines_;

    // Where a line's text begins once the marks of the quotes it stands in are taken off.
    std::size_t after_quotes(std::size_t at, std::size_t end) const {
        // Up to three spaces may stand before each '>', and one space after it is taken too;
        // nested quotes repeat. Example: " > > x" gives the offset of "x".
        while (true) {
            std::size_t i = at;
            while (i < end && i - at < 3 && s_[i] == ' ') ++i;
            if (i < end && s_[i] == '>') {
                at = i + 1;
                if (at < end && s_[at] == ' ') ++at;
                continue;
            }
            return at;
        }
    }

    // The end of a list item's mark at `at` ("-", "*", "+", "1.", "1)") and its blank, or 0.
    std::size_t list_mark_end(std::size_t at, std::size_t end) const {
        std::size_t i = at;
        while (i < end && s_[i] == ' ') ++i;
        if (i < end && (s_[i] == '-' || s_[i] == '*' || s_[i] == '+')) {
            ++i;
        } else {
            const std::size_t digits = i;
            while (i < end && i - digits < 9 && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i;
            // Ordered marks take one to nine digits followed by '.' or ')'.
            if (i == digits || i >= end || (s_[i] != '.' && s_[i] != ')')) return 0;
            ++i;
        }
        // The mark must be followed by a blank or the line's end; the offset returned is past the
        // blanks, not just past the mark.
        if (i < end && !is_blank(s_[i])) return 0;
        while (i < end && is_blank(s_[i])) ++i;
        return i;
    }

    // Code blocks (a fence that is closed; an indented block after a blank line outside lists) and
    // the reference definitions outside them.
    void read_blocks() {
        // Lines record their start, their end before any '\r', and where their text starts once
        // quote marks are taken off.
        struct Line {
            std::size_t begin, end, text;
        };
        std::vector<Line> lines;
        // The <= lets text ending in '\n', or empty text, produce a final empty line.
        for (std::size_t at = 0; at <= s_.size();) {
            std::size_t end = s_.find('\n', at);
            if (end == std::string_view::npos) end = s_.size();
            std::size_t text_end = end;
            // A trailing '\r' is left out of the line's end, so CRLF text reads like LF text.
            if (text_end > at && s_[text_end - 1] == '\r') --text_end;
            lines.push_back({at, text_end, after_quotes(at, text_end)});
            if (end == s_.size()) break;
            at = end + 1;
        }
        // Starts true, so an indented first line can open a code block.
        bool previous_blank = true;
        bool in_list = false;
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const Line& line = lines[n];
            const bool blank = blank_line(s_, line.text) || line.text >= line.end;
            if (blank) {
                previous_blank = true;
                continue;
            }
            std::size_t text = line.text;
            std::size_t indent = 0;
            while (text + indent < line.end && s_[text + indent] == ' ') ++indent;
            const std::size_t mark = list_mark_end(text, line.end);
            // A line with no mark ends the list only when it is unindented and follows a blank
            // line; any other line keeps in_list as it was.
            if (mark != 0)
                in_list = true;
            else if (indent == 0 && previous_blank)
                in_list = false;
            // A fence opens a block only where it is closed again.
            std::size_t fence = mark != 0 ? mark : text + indent;
            // In a list a fence may stand at any indent; outside one, at no more than three
            // spaces.
            if ((indent <= 3 || in_list) && fence < line.end && (s_[fence] == '`' || s_[fence] == '~')) {
                const char c = s_[fence];
                const std::size_t length = run_end(s_, fence, c) - fence;
                // A backtick fence's trailing text may not hold a backtick; a tilde fence's may.
                const bool info_ok =
                    c == '~' ||
                    s_.substr(fence + length, line.end - fence - length).find('`') == std::string_view::npos;
                if (length >= 3 && info_ok) {
                    std::size_t close = n + 1;
                    for (; close < lines.size(); ++close) {
                        std::size_t i = lines[close].text;
                        while (i < lines[close].end && is_blank(s_[i])) ++i;
                        const std::size_t run = run_end(s_, i, c);
                        // A closing fence is the same character, at least as long, with only
                        // blanks after it; leading blanks of any width are allowed.
                        if (run - i >= length && blank_line(s_, run)) break;
                    }
                    // With no closing fence, the line falls through and is read as ordinary text.
                    if (close < lines.size()) {
                        code_.push_back({line.begin, lines[close].end});
                        n = close;
                        previous_blank = false;
                        continue;
                    }
                }
            }
            if (indent >= 4 && previous_blank && !in_list) {
                std::size_t last = n;
                for (std::size_t k = n + 1; k < lines.size(); ++k) {
                    const Line& next = lines[k];
                    if (blank_line(s_, next.text)) continue;
                    // Blank lines are passed over, but the block ends at its last indented line,
                    // so trailing blank lines stay outside it.
                    if (s_.substr(next.text, 4) != "    " && (next.text >= next.end || s_[next.text] != '\t'))
                        break;
                    last = k;
                }
                code_.push_back({line.begin, lines[last].end});
                n = last;
                previous_blank = false;
                continue;
            }
            // Every other line is a candidate definition, starting after any list mark; the next
            // line's text start lets a destination stand on the following line.
            definition_lines_.push_back(
                {mark != 0 ? mark : text + indent, lines.size() > n + 1 ? lines[n + 1].text : s_.size()});
            previous_blank = false;
        }
        // Once the code blocks are known, which bound every bracket's search.
        for (const auto& [at, next_line_text] : definition_lines_) definition(at, next_line_text);
    }

    // A reference definition `[label]: destination` at `at`; a footnote's `[^label]:` is none.
    void definition(std::size_t at, std::size_t next_line_text) {
        // Bracket_end limits the label to the code-free stretch it stands in.
        if (at >= s_.size() || s_[at] != '[' || (at + 1 < s_.size() && s_[at + 1] == '^')) return;
        const std::size_t close = bracket_end(at, s_.size());
        if (close == 0 || close + 1 >= s_.size() || s_[close + 1] != ':') return;
        std::size_t i = close + 2;
        while (i < s_.size() && is_blank(s_[i])) ++i;
        // A destination may start on the next line, at its text after any quote marks and blanks.
        if (i < s_.size() && s_[i] == '\n') {
            i = next_line_text;
            while (i < s_.size() && is_blank(s_[i])) ++i;
        }
        // No destination, or a '[' where one should start, means no definition.
        if (i >= s_.size() || s_[i] == '[' || s_[i] == '\n') return;
        PictureDestination d;
        d.begin = i;
        if (s_[i] == '<') {
            std::size_t j = i + 1;
            while (j < s_.size() && s_[j] != '>' && s_[j] != '\n') j += s_[j] == '\\' ? 2 : 1;
            // A backslash skips the next byte, so an escaped '>' does not close the angle form; a
            // line break ends it unclosed.
            if (j >= s_.size() || s_[j] != '>') return;
            d.end = j + 1;
            d.form = DestinationForm::angle;
        } else {
            std::size_t j = i;
            // A backslash escapes the next byte only when that byte is not white space.
            while (j < s_.size() && !is_space(s_[j]))
                j += s_[j] == '\\' && j + 1 < s_.size() && !is_space(s_[j + 1]) ? 2 : 1;
            d.end = j;
        }
        d.drop_begin = d.begin;
        d.drop_end = d.end;
        // The angle brackets belong to the recorded range but not to the decoded address.
        const std::size_t inner = d.form == DestinationForm::angle ? 1 : 0;
        const Decoded decoded =
            decode_destination(s_.substr(d.begin + inner, d.end - d.begin - 2 * inner), true);
        d.address = decoded.address;
        d.plain = decoded.plain;
        definitions_.push_back({label_key(s_.substr(at + 1, close - at - 1)), std::move(d)});
    }

    // The end of a code span opening at `at`, or 0 when its run of backticks is not closed
    // before the paragraph ends.
    std::size_t code_span_end(std::size_t at, std::size_t end) const {
        // Example: for "``a``" open is 2, the first run of exactly two backticks at or after
        // offset 2 starts at 3, and the span ends at 5.
        const std::size_t open = run_end(s_, at, '`') - at;
        const auto runs = runs_.find(open);
        if (runs == runs_.end()) return 0;
        const auto close = std::ranges::lower_bound(runs->second, at + open);
        if (close == runs->second.end() || *close >= end) return 0;
        // A blank line between the opening run and the closing one ends the paragraph first, so
        // the span is unclosed.
        const auto blank = std::ranges::lower_bound(blank_ends_, at + open);
        if (blank != blank_ends_.end() && *blank < *close) return 0;
        return *close + open;
    }

    // Where the runs of backticks of each length begin, and the line breaks a blank line follows:
    // a code span's search is a look-up, however many backticks a paragraph holds.
    void index_runs() {
        // A run is recorded under its exact length, so runs of other lengths never close it.
        for (std::size_t i = 0; i < s_.size(); ++i) {
            if (s_[i] == '`') {
                const std::size_t run = run_end(s_, i, '`');
                runs_[run - i].push_back(i);
                i = run - 1;
            } else if (s_[i] == '\n' && blank_line(s_, i + 1)) {
                blank_ends_.push_back(i);
            }
        }
    }

    // The `]` that closes the bracket at `at`, or 0: brackets nest, escapes, code spans and
    // raw HTML are passed over, and a blank line ends the search.
    std::size_t bracket_end(std::size_t at, std::size_t end) const {
        // A match at or past `end` counts as none, so a bracket never closes outside the range
        // being read.
        const std::size_t close = matching_bracket(at);
        return close < end ? close : 0;
    }

    // The text a bracket's search runs over: up to the next code block.
    std::size_t segment_end(std::size_t at) const {
        // The start of the first code block beginning after `at`, or the text's end.
        const auto next = std::ranges::upper_bound(code_, at, {}, &Range::first);
        return next == code_.end() ? s_.size() : next->first;
    }

    // Each bracket's match is found once: a search records the brackets it passes, so a text
    // of many brackets is read in one pass, not once for each.
    std::size_t matching_bracket(std::size_t at) const {
        if (const auto known = closes_.find(at); known != closes_.end()) return known->second;
        std::vector<std::size_t> open;
        // Every bracket still open when a search fails is cached as unmatched, so none of them is
        // searched again.
        const auto none = [&] {
            for (std::size_t p : open) closes_[p] = 0;
            return std::size_t{0};
        };
        const std::size_t end = segment_end(at);
        for (std::size_t i = at; i < end; ++i) {
            const char c = s_[i];
            if (c == '\\') {
                // An escaped bracket neither opens nor closes.
                ++i;
            } else if (c == '`') {
                const std::size_t span = code_span_end(i, end);
                if (span != 0) i = span - 1;
            } else if (c == '<') {
                if (const auto tag = html_tag(s_, i)) i = tag->end - 1;
            } else if (c == '[') {
                // A nested bracket whose match is already cached is jumped over whole; one cached
                // as unmatched makes this search fail too.
                if (const auto known = closes_.find(i); known != closes_.end() && i != at) {
                    if (known->second == 0) return none();
                    i = known->second;
                } else {
                    open.push_back(i);
                }
            } else if (c == ']') {
                if (open.empty()) continue;
                // Each inner pair is cached as it closes; the search returns when its own bracket
                // closes.
                closes_[open.back()] = i;
                open.pop_back();
                if (open.empty()) return i;
            } else if (c == '\n' && blank_line(s_, i + 1)) {
                return none();
            }
        }
        return none();
    }

    // What a destination's search met inside parentheses: an opening one, at the depth it
    // opens, or a place that ends a destination opened at that depth.
    struct Mark {
        bool open;
        std::size_t at;
        int depth;
    };

    // A search that ran to the end of its text without closing passes parentheses whose own
    // destinations, had they been searched, would end the same way: those met nothing that ends
    // them before that end. They are not searched again.
    void remember_unclosed(const std::vector<Mark>& marks, std::size_t end) const {
        // Walking backwards, a ')' or a stopping blank at a depth is seen before the '(' that
        // opened that depth, so only openings with no later end at their depth are cached. An
        // opening followed by white space or '<' is left out, since a search from it would start
        // differently.
        std::unordered_set<int> ended;
        for (auto mark = marks.rbegin(); mark != marks.rend(); ++mark) {
            if (!mark->open) {
                ended.insert(mark->depth);
            } else if (!ended.contains(mark->depth) && mark->at + 1 < s_.size() &&
                       !is_space(s_[mark->at + 1]) && s_[mark->at + 1] != '<') {
                unclosed_[mark->at] = end;
            }
        }
    }

    struct Inline {
        PictureDestination destination;
        std::size_t end = 0;  // just past ')'
    };

    // `(destination "title")` at `at`, as the converter reads it: blanks may stand inside a bare
    // destination unless a title or the closing parenthesis follows them, and parentheses nest.
    std::optional<Inline> inline_destination(std::size_t at, std::size_t end) const {
        std::size_t i = at + 1;
        while (i < end && is_blank(s_[i])) ++i;
        PictureDestination d;
        d.begin = i;
        // Blanks after '(' are skipped, so an angle destination may follow them.
        if (i < end && s_[i] == '<') {
            std::size_t j = i + 1;
            while (j < end && s_[j] != '>') {
                // An angle destination may span lines but not a blank line.
                if (s_[j] == '\n' && blank_line(s_, j + 1)) return std::nullopt;
                j += s_[j] == '\\' ? 2 : 1;
            }
            if (j >= end) return std::nullopt;
            d.end = j + 1;
            d.form = DestinationForm::angle;
            i = j + 1;
        } else {
            // A cached failure holds for any search that ends no later than the end it was cached
            // with.
            if (const auto failed = unclosed_.find(at); failed != unclosed_.end() && end <= failed->second)
                return std::nullopt;
            int depth = 0;
            std::vector<Mark> marks;
            const auto unclosed = [&] {
                remember_unclosed(marks, end);
                return std::nullopt;
            };
            while (i < end) {
                const char c = s_[i];
                // A backslash escapes the next byte unless that byte is a line break.
                if (c == '\\' && i + 1 < end && s_[i + 1] != '\n') {
                    i += 2;
                } else if (c == '(') {
                    ++depth;
                    marks.push_back({true, i, depth});
                    ++i;
                } else if (c == ')') {
                    // A ')' at depth 0 closes the whole destination.
                    if (depth == 0) break;
                    marks.push_back({false, i, depth});
                    --depth;
                    ++i;
                } else if (is_space(c)) {
                    // A blank line among the blanks fails the destination as reaching the end
                    // does.
                    std::size_t j = i;
                    while (j < end && is_space(s_[j])) {
                        if (s_[j] == '\n' && blank_line(s_, j + 1)) return unclosed();
                        ++j;
                    }
                    // Blanks end the destination only before a title quote, a ')' or the end;
                    // otherwise they stay inside. Example: "(a b)" gives the destination "a b",
                    // while "(a "t")" stops after "a".
                    const bool stops = j >= end || s_[j] == '"' || s_[j] == '\'' || s_[j] == ')';
                    if (depth == 0 && stops) break;
                    // Inside nested parentheses such a stop only becomes a mark for
                    // remember_unclosed.
                    if (stops) marks.push_back({false, i, depth});
                    i = j;
                } else {
                    ++i;
                }
            }
            // Reaching `end` with no closing ')' fails and caches the openings passed on the way.
            if (i >= end) return unclosed();
            d.end = i;
        }
        d.drop_begin = d.begin;
        d.drop_end = d.end;
        // The title, then the closing parenthesis.
        while (i < end && is_space(s_[i])) ++i;
        if (i < end && (s_[i] == '"' || s_[i] == '\'')) {
            const char quote = s_[i];
            std::size_t j = i + 1;
            while (true) {
                while (j < end && s_[j] != quote) j += s_[j] == '\\' ? 2 : 1;
                // A quote inside the title closes it only when ')' follows after optional white
                // space; otherwise the search goes on past that quote.
                if (j >= end) return std::nullopt;
                std::size_t k = j + 1;
                while (k < end && is_space(s_[k])) ++k;
                if (k < end && s_[k] == ')') {
                    i = k;
                    break;
                }
                j = j + 1;
            }
        }
        // Anything but ')' after the destination and optional title rejects the whole link.
        if (i >= end || s_[i] != ')') return std::nullopt;
        const std::size_t inner = d.form == DestinationForm::angle ? 1 : 0;
        const Decoded decoded =
            decode_destination(s_.substr(d.begin + inner, d.end - d.begin - 2 * inner), true);
        d.address = decoded.address;
        d.plain = decoded.plain;
        return Inline{std::move(d), i + 1};
    }

    // Text outside code blocks, left to right as the converter reads it: whichever of a code span,
    // a tag, a link or a picture begins first takes the bytes it spans.
    void scan(std::size_t begin, std::size_t end) {
        std::size_t i = begin;
        while (i < end) {
            const char c = s_[i];
            // A backslash hides the next byte from every rule below.
            if (c == '\\') {
                i += 2;
            } else if (c == '`') {
                // A run that is not closed is one backtick of text, and the run after it is tried.
                const std::size_t span = code_span_end(i, end);
                i = span != 0 ? span : i + 1;
            } else if (c == '<') {
                // Comments are tried before tags and tags before autolinks, and each is taken only
                // if it ends inside the range; otherwise the '<' is one byte of text.
                if (const std::size_t comment = comment_end(s_, i); comment != 0 && comment <= end) {
                    i = comment;
                } else if (auto tag = html_tag(s_, i); tag && tag->end <= end) {
                    // A tag's src and srcset count wherever the tag stands outside code.
                    for (PictureDestination& d : tag->pictures) found_.push_back(std::move(d));
                    i = tag->end;
                } else if (const std::size_t link = autolink_end(s_, i); link != 0 && link <= end) {
                    i = link;
                } else {
                    ++i;
                }
            } else if (c == '[' || (c == '!' && i + 1 < end && s_[i + 1] == '[')) {
                i = bracketed(i, end, c == '!');
            } else {
                ++i;
            }
        }
    }

    // A link or a picture at `at`; where it is neither, its bracket is text.
    std::size_t bracketed(std::size_t at, std::size_t end, bool picture) {
        const std::size_t open = picture ? at + 1 : at;
        const std::size_t close = bracket_end(open, end);
        // An unmatched bracket is text; reading resumes just after it, so what it encloses is
        // still read.
        if (close == 0) return open + 1;
        const std::string_view label = s_.substr(open + 1, close - open - 1);
        if (close + 1 < end && s_[close + 1] == '(') {
            if (auto target = inline_destination(close + 1, end)) {
                // The label is scanned too, so pictures and tags inside a link's text are found;
                // they come before the link's own destination in found_ until read() sorts.
                scan(open + 1, close);
                if (picture) found_.push_back(std::move(target->destination));
                return target->end;
            }
        }
        // A link without an inline destination is read again from the byte after its '[', so its
        // label's contents still count.
        if (!picture) return open + 1;
        // By reference: `![alt][label]`, `![label][]`, `![label]`.
        std::size_t after = close + 1;
        // A shortcut "![label]" uses its own label as the key.
        std::string key = label_key(label);
        if (after < end && s_[after] == '[') {
            const std::size_t second = bracket_end(after, end);
            if (second != 0) {
                // An empty second bracket "[]" keeps the first label as the key; a non-empty one
                // replaces it, so "![x][Logo]" looks up the key of "Logo".
                if (second > after + 1) key = label_key(s_.substr(after + 1, second - after - 1));
                after = second + 1;
            }
        }
        // The key is recorded even when no definition has it; read() looks keys up from the
        // definitions' side, so an unmatched key adds nothing.
        used_.insert(std::move(key));
        scan(open + 1, close);
        return after;
    }
};

// Keeps the text of a replacement from ending its destination early.
std::string destination_text(std::string_view address, DestinationForm form, char quote) {
    // In a quoted attribute the enclosing quote becomes a reference and '&' becomes "&amp;", so
    // the value reads back as the address given.
    if (form == DestinationForm::quoted_attribute) {
        std::string out;
        for (char c : address) {
            if (c == quote)
                out += quote == '"' ? "&quot;" : "&#39;";
            else if (c == '&')
                out += "&amp;";
            else
                out += c;
        }
        return out;
    }
    // A bare attribute gets double quotes, so a replacement with blanks or quotes stays one value.
    if (form == DestinationForm::bare_attribute)
        return "\"" + destination_text(address, DestinationForm::quoted_attribute, '"') + "\"";
    // A srcset candidate is written as given.
    if (form == DestinationForm::srcset_candidate) return std::string(address);
    // A Markdown destination keeps the bare form only when nothing in it could end or change it;
    // otherwise it goes in angle brackets, with '<', '>' and '\' escaped and line breaks turned to
    // spaces. Example: "a b.png" becomes "<a b.png>".
    const bool needs_angle =
        form == DestinationForm::angle || std::ranges::any_of(address, [](char c) {
            return is_space(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\' || c == '&';
        });
    if (!needs_angle) return std::string(address);
    std::string out = "<";
    for (char c : address) {
        if (c == '<' || c == '>' || c == '\\') out += '\\';
        out += c == '\n' ? ' ' : c;
    }
    return out + ">";
}

}  // namespace

std::vector<PictureDestination> markdown_picture_destinations(std::string_view markdown) {
    // Destinations come back sorted by where they begin.
    return MarkdownReader(markdown).read();
}

// Only tags' src and srcset count; comments are passed over, and a '<' that starts neither a
// comment nor a tag moves the search on one byte.
std::vector<PictureDestination> html_picture_destinations(std::string_view html) {
    std::vector<PictureDestination> found;
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t at = html.find('<', i);
        if (at == std::string_view::npos) break;
        if (const std::size_t comment = comment_end(html, at); comment != 0) {
            i = comment;
        } else if (auto tag = html_tag(html, at)) {
            for (PictureDestination& d : tag->pictures) found.push_back(std::move(d));
            i = tag->end;
        } else {
            i = at + 1;
        }
    }
    return found;
}

// Expects destinations in ascending order. Text between splices is copied as is, and an entry
// whose drop range starts before text already copied is skipped, so no byte is written twice.
std::string rewrite_destinations(std::string_view text, std::span<const PictureDestination> destinations,
                                 const DestinationRewrite& to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const PictureDestination& d : destinations) {
        if (d.drop_begin < at) continue;
        std::optional<std::string> next = to(d);
        // A nullopt from the callback leaves that destination as written.
        if (!next) continue;
        // An empty replacement removes the address in the way its form allows: Markdown gets "<>",
        // a quoted attribute an empty value between its quotes, a bare attribute "\"\"", and a
        // srcset candidate is dropped with its descriptor and separator.
        if (next->empty()) {
            switch (d.form) {
                case DestinationForm::bare:
                case DestinationForm::angle:
                    out.append(text.substr(at, d.begin - at));
                    out += "<>";
                    at = d.end;
                    break;
                case DestinationForm::quoted_attribute:
                    out.append(text.substr(at, d.begin - at));
                    at = d.end;
                    break;
                case DestinationForm::bare_attribute:
                    out.append(text.substr(at, d.begin - at));
                    out += "\"\"";
                    at = d.end;
                    break;
                case DestinationForm::srcset_candidate:
                    out.append(text.substr(at, d.drop_begin - at));
                    at = d.drop_end;
                    break;
            }
            continue;
        }
        out.append(text.substr(at, d.begin - at));
        out += destination_text(*next, d.form, d.quote);
        at = d.end;
    }
    // The text after the last splice is copied unchanged.
    out.append(text.substr(at));
    return out;
}

}  // namespace qv::app
