#include "document/html_rewrite.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qv::kb::document {

bool ends_line(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
        case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_LI: case GUMBO_TAG_BR:
        case GUMBO_TAG_TR: case GUMBO_TAG_BLOCKQUOTE:
            return true;
        default:
            return false;
    }
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = lower(c);
    return out;
}

// Where the end tag that closes raw text or RCDATA named `name` starts at or after `from`, or
// npos: "</" and the name in any case, then white space, "/" or ">" (anything else is text).
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (after < html.size() && equal_ignoring_case(html.substr(at + 2, name.size()), name) &&
            (is_space(html[after]) || html[after] == '/' || html[after] == '>'))
            return at;
    }
    return std::string_view::npos;
}

// The same for a script, whose text may escape its end tag: after "<!--", a "<script" opens a
// part where "</script" is text until a "</script" or "-->" leaves it, as the tokenizer's
// escaped and double-escaped script states read it.
std::size_t find_script_end(std::string_view html, std::size_t from) {
    constexpr std::string_view kScript = "script";
    const std::size_t n = html.size();
    auto names_script = [&](std::size_t at) {  // "script" at `at`, then a delimiter
        const std::size_t after = at + kScript.size();
        return after < n && equal_ignoring_case(html.substr(at, kScript.size()), kScript) &&
               (is_space(html[after]) || html[after] == '/' || html[after] == '>');
    };
    enum class State { Data, Escaped, DoubleEscaped } state = State::Data;
    for (std::size_t at = from; at < n; ++at) {
        if (state != State::Data && html.compare(at, 3, "-->") == 0) {
            state = State::Data;
            at += 2;
            continue;
        }
        if (html[at] != '<') continue;
        if (state == State::Data && html.compare(at, 4, "<!--") == 0) {
            state = State::Escaped;
            ++at;  // "<!-->" leaves at once: its "-->" is read next
            continue;
        }
        const bool closing = at + 1 < n && html[at + 1] == '/';
        const std::size_t name_at = at + (closing ? 2 : 1);
        if (!names_script(name_at)) continue;
        if (state == State::DoubleEscaped) {
            if (closing) state = State::Escaped;
        } else if (closing) {
            return at;
        } else if (state == State::Escaped) {
            state = State::DoubleEscaped;
        }
        at = name_at + kScript.size() - 1;
    }
    return std::string_view::npos;
}

bool one_of(GumboTag tag, std::initializer_list<GumboTag> tags) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool is_void(GumboTag t) {
    return one_of(t, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR,
                      GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMAGE,
                      GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META,
                      GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR,
                      // merged into the one element of their kind, never nested
                      GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY, GUMBO_TAG_FRAMESET});
}

// Their content is text up to their own end tag.
bool is_raw_text(GumboTag t) {
    return one_of(t, {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED,
                      GUMBO_TAG_NOFRAMES, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE});
}

bool closes_p(GumboTag t) {
    return one_of(t, {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE,
                      GUMBO_TAG_CENTER,  GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,        GUMBO_TAG_DIV,
                      GUMBO_TAG_DL,      GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
                      GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_MAIN,
                      GUMBO_TAG_MENU,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,
                      GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY,  GUMBO_TAG_UL,         GUMBO_TAG_H1,
                      GUMBO_TAG_H2,      GUMBO_TAG_H3,       GUMBO_TAG_H4,         GUMBO_TAG_H5,
                      GUMBO_TAG_H6,      GUMBO_TAG_PRE,      GUMBO_TAG_LISTING,    GUMBO_TAG_FORM,
                      GUMBO_TAG_TABLE,   GUMBO_TAG_LI,       GUMBO_TAG_DD,         GUMBO_TAG_DT});
}

// The elements the tree builder keeps in its list of active formatting elements.
bool is_formatting(GumboTag t) {
    return one_of(t, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT,
                      GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE,
                      GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
}

constexpr GumboTag kHeadings[] = {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3,
                                  GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6};

bool is_heading(GumboTag t) {
    return std::find(std::begin(kHeadings), std::end(kHeadings), t) != std::end(kHeadings);
}


constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Levels beyond the depth limit kept for elements that change how their content is read.
constexpr std::size_t kReadingLevels = 16;

// Start tags that leave svg and MathML content for HTML, closing it.
bool breaks_out_of_foreign(GumboTag t, bool font_attributes) {
    return (t == GUMBO_TAG_FONT && font_attributes) ||
           one_of(t, {GUMBO_TAG_B,    GUMBO_TAG_BIG,     GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,   GUMBO_TAG_BR,
                      GUMBO_TAG_CENTER, GUMBO_TAG_CODE,  GUMBO_TAG_DD,         GUMBO_TAG_DIV,    GUMBO_TAG_DL,
                      GUMBO_TAG_DT,   GUMBO_TAG_EM,      GUMBO_TAG_EMBED,      GUMBO_TAG_H1,     GUMBO_TAG_H2,
                      GUMBO_TAG_H3,   GUMBO_TAG_H4,      GUMBO_TAG_H5,         GUMBO_TAG_H6,     GUMBO_TAG_HEAD,
                      GUMBO_TAG_HR,   GUMBO_TAG_I,       GUMBO_TAG_IMG,        GUMBO_TAG_LI,     GUMBO_TAG_LISTING,
                      GUMBO_TAG_MENU, GUMBO_TAG_META,    GUMBO_TAG_NOBR,       GUMBO_TAG_OL,     GUMBO_TAG_P,
                      GUMBO_TAG_PRE,  GUMBO_TAG_RUBY,    GUMBO_TAG_S,          GUMBO_TAG_SMALL,  GUMBO_TAG_SPAN,
                      GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE, GUMBO_TAG_SUB,       GUMBO_TAG_SUP,    GUMBO_TAG_TABLE,
                      GUMBO_TAG_TT,   GUMBO_TAG_U,       GUMBO_TAG_UL,         GUMBO_TAG_VAR});
}

enum class Namespace : unsigned char { Html, Svg, MathMl };

struct Open {
    GumboTag tag;
    std::string_view name;  // lower case only for comparisons with other names
    Namespace ns;
    bool html_inside;   // an svg or MathML element whose content is read as HTML
    std::size_t below;  // the nearest open element of its tag under it, or kNone
};

bool same(const Open& e, GumboTag tag, std::string_view name) {
    return e.tag == tag && (tag != GUMBO_TAG_UNKNOWN || equal_ignoring_case(e.name, name));
}

// A model of the tree builder's stack of open elements, close enough to know the depth and where
// the tokenizer reads tags: it knows void and raw-text elements, the usual implied end tags, end
// tags that close their element, and svg and MathML content with the elements inside it whose
// content is HTML again. The nearest open element of each tag is known without a walk: a start
// tag dropped beyond the depth limit still asks whether it closes one, and a walk would cost the
// whole stack each time.
class Stack {
  public:
    std::size_t depth() const { return open_.size(); }

    // Whether a start tag here is read as HTML, which may start raw text, rather than as svg or
    // MathML content.
    bool html_rules(GumboTag tag) const {
        if (open_.empty()) return true;
        const Open& top = open_.back();
        if (top.ns == Namespace::Html) return true;
        if (top.ns == Namespace::MathMl && top.tag == GUMBO_TAG_ANNOTATION_XML && tag == GUMBO_TAG_SVG) return true;
        const bool text_point = top.ns == Namespace::MathMl && top.tag != GUMBO_TAG_ANNOTATION_XML;
        return top.html_inside && !(text_point && (tag == GUMBO_TAG_MGLYPH || tag == GUMBO_TAG_MALIGNMARK));
    }
    // CDATA sections are read only in svg and MathML elements.
    bool cdata() const { return !open_.empty() && open_.back().ns != Namespace::Html; }
    // In a select or its options, which take no svg or MathML.
    bool in_select() const {
        return is_open(GUMBO_TAG_SELECT) &&
               one_of(open_.back().tag, {GUMBO_TAG_SELECT, GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP});
    }

    // The namespace an element of `tag` opened here has, and whether its content is HTML.
    std::pair<Namespace, bool> opened(GumboTag tag, bool html_encoding) const {
        Namespace ns = tag == GUMBO_TAG_SVG ? Namespace::Svg : tag == GUMBO_TAG_MATH ? Namespace::MathMl : Namespace::Html;
        if (!html_rules(tag)) ns = open_.back().ns;
        const bool html_inside =
            (ns == Namespace::Svg && one_of(tag, {GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE})) ||
            (ns == Namespace::MathMl &&
             (one_of(tag, {GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT}) ||
              (tag == GUMBO_TAG_ANNOTATION_XML && html_encoding)));
        return {ns, html_inside};
    }
    // Whether opening it here changes how the tokenizer reads what follows.
    bool changes_reading(GumboTag tag, bool html_encoding) const {
        const auto [ns, html_inside] = opened(tag, html_encoding);
        const bool was_html = open_.empty() || open_.back().ns == Namespace::Html || open_.back().html_inside;
        return (ns != Namespace::Html) == was_html || html_inside;
    }

    void push(GumboTag tag, std::string_view name, bool html_encoding = false) {
        const auto [ns, html_inside] = opened(tag, html_encoding);
        open_.push_back({tag, name, ns, html_inside, top_[tag]});
        top_[tag] = open_.size() - 1;
        if (tag == GUMBO_TAG_UNKNOWN) ++unknown_open_[lowered(name)];
    }

    // Closes every element from `depth` up; their names, the innermost first.
    std::vector<std::string_view> pop_to(std::size_t depth) {
        std::vector<std::string_view> names;
        while (open_.size() > depth) {
            names.push_back(open_.back().name);
            pop();
        }
        return names;
    }

    // A start tag that leaves svg or MathML content closes it; true when anything was closed.
    bool break_out(GumboTag tag, bool font_attributes) {
        if (html_rules(tag) || !breaks_out_of_foreign(tag, font_attributes)) return false;
        while (!open_.empty() && open_.back().ns != Namespace::Html && !open_.back().html_inside) pop();
        return true;
    }

    bool headings_open() const {
        return std::ranges::any_of(kHeadings, [&](GumboTag h) { return is_open(h); });
    }

    // Closes what a start tag implies; true when anything was closed.
    bool imply_end_tags(GumboTag tag) {
        if (!html_rules(tag)) return false;
        bool closed = false;
        if (closes_p(tag) && is_open(GUMBO_TAG_P)) {
            closed |= pop_through(GUMBO_TAG_P, {GUMBO_TAG_BUTTON, GUMBO_TAG_TABLE, GUMBO_TAG_TD, GUMBO_TAG_TH,
                                                GUMBO_TAG_CAPTION, GUMBO_TAG_TEMPLATE});
        }
        if (tag == GUMBO_TAG_LI && is_open(GUMBO_TAG_LI)) {
            closed |= pop_through(GUMBO_TAG_LI, {GUMBO_TAG_UL, GUMBO_TAG_OL, GUMBO_TAG_TABLE, GUMBO_TAG_TD});
        }
        if ((tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT)) {
            for (GumboTag item : {GUMBO_TAG_DD, GUMBO_TAG_DT}) {
                if (is_open(item))
                    closed |= pop_through(item, {GUMBO_TAG_DL, GUMBO_TAG_TABLE, GUMBO_TAG_TD});
            }
        }
        if (is_heading(tag) && !open_.empty() && is_heading(open_.back().tag)) closed |= pop();
        if ((tag == GUMBO_TAG_OPTION || tag == GUMBO_TAG_OPTGROUP) && !open_.empty() &&
            open_.back().tag == GUMBO_TAG_OPTION) {
            closed |= pop();
        }
        if ((tag == GUMBO_TAG_A || tag == GUMBO_TAG_NOBR || tag == GUMBO_TAG_BUTTON) && is_open(tag)) {
            closed |= pop_through(tag, {GUMBO_TAG_TABLE, GUMBO_TAG_TD, GUMBO_TAG_TH});
        }
        if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH || tag == GUMBO_TAG_TR)) {
            for (GumboTag cell : {GUMBO_TAG_TD, GUMBO_TAG_TH}) {
                if (is_open(cell)) closed |= pop_through(cell, {GUMBO_TAG_TABLE, GUMBO_TAG_TR});
            }
            if (tag == GUMBO_TAG_TR && is_open(GUMBO_TAG_TR))
                closed |= pop_through(GUMBO_TAG_TR, {GUMBO_TAG_TABLE});
        }
        return closed;
    }

    // An end tag closes the nearest open element of its name (any heading closes a heading).
    bool close(GumboTag tag, std::string_view name) {
        const bool heading = is_heading(tag);
        // Nothing to find: no walk down the stack.
        if (heading ? !headings_open()
                    : tag == GUMBO_TAG_UNKNOWN ? !unknown_open_.contains(lowered(name)) : !is_open(tag))
            return false;
        for (std::size_t i = open_.size(); i-- > 0;) {
            if (heading ? is_heading(open_[i].tag) : same(open_[i], tag, name)) {
                while (open_.size() > i) pop();
                return true;
            }
        }
        return false;
    }

  private:
    bool is_open(GumboTag tag) const { return top_[tag] != kNone; }

    bool pop() {
        const Open& last = open_.back();
        top_[last.tag] = last.below;
        if (last.tag == GUMBO_TAG_UNKNOWN) {
            const auto it = unknown_open_.find(lowered(last.name));
            if (--it->second == 0) unknown_open_.erase(it);
        }
        open_.pop_back();
        return true;
    }
    // Pops through the nearest open `tag` unless one of `boundaries` is open above it.
    bool pop_through(GumboTag tag, std::initializer_list<GumboTag> boundaries) {
        const std::size_t at = top_[tag];
        if (at == kNone) return false;
        for (GumboTag b : boundaries) {
            if (top_[b] != kNone && top_[b] > at) return false;
        }
        while (open_.size() > at) pop();
        return true;
    }

    std::vector<Open> open_;
    std::array<std::size_t, GUMBO_TAG_LAST + 1> top_ = [] {
        std::array<std::size_t, GUMBO_TAG_LAST + 1> none;
        none.fill(kNone);
        return none;
    }();
    std::unordered_map<std::string, std::size_t> unknown_open_;  // by lower-case name
};

struct Tag {
    std::size_t end = 0;  // just after its ">", or the end of the markup
    bool self_closing = false;
    bool font_attributes = false;  // color, face or size: a font that leaves svg and MathML
    bool html_encoding = false;    // encoding="text/html" or "application/xhtml+xml"
};

// Reads the attributes of the tag whose name ends at `at`, quotes honoured.
Tag read_tag(std::string_view html, std::size_t at) {
    const std::size_t n = html.size();
    Tag tag;
    while (at < n) {
        const char c = html[at];
        if (c == '>') {
            tag.end = at + 1;
            return tag;
        }
        if (is_space(c)) {
            ++at;
            continue;
        }
        if (c == '/') {
            tag.self_closing = at + 1 < n && html[at + 1] == '>';
            ++at;
            continue;
        }
        tag.self_closing = false;
        const std::size_t name_at = at;
        ++at;  // an attribute's first character may be anything, "=" included
        while (at < n && !is_space(html[at]) && html[at] != '/' && html[at] != '>' && html[at] != '=') ++at;
        const std::string_view name = html.substr(name_at, at - name_at);
        tag.font_attributes |= equal_ignoring_case(name, "color") || equal_ignoring_case(name, "face") ||
                               equal_ignoring_case(name, "size");
        while (at < n && is_space(html[at])) ++at;
        if (at < n && html[at] == '=') {
            ++at;
            while (at < n && is_space(html[at])) ++at;
            std::string_view value;
            if (at < n && (html[at] == '"' || html[at] == '\'')) {
                const std::size_t close = html.find(html[at], at + 1);
                value = html.substr(at + 1, close == std::string_view::npos ? n : close - at - 1);
                at = close == std::string_view::npos ? n : close + 1;
            } else {
                const std::size_t value_at = at;
                while (at < n && !is_space(html[at]) && html[at] != '>') ++at;
                value = html.substr(value_at, at - value_at);
            }
            if (equal_ignoring_case(name, "encoding")) {
                tag.html_encoding = equal_ignoring_case(value, "text/html") ||
                                    equal_ignoring_case(value, "application/xhtml+xml");
            }
        }
    }
    tag.end = n;
    return tag;
}

// One tag of the markup as the tree builder's tokenizer would find it, or a comment (a real one, a
// doctype, a processing instruction or an end tag without a name), which holds no text.
struct Token {
    std::size_t start = 0;
    std::size_t end = 0;  // just after it
    bool comment = false;
    bool closing = false;
    bool self_closing = false;
    bool font_attributes = false;
    bool html_encoding = false;
    std::string_view name;
    GumboTag tag = GUMBO_TAG_UNKNOWN;
};

// The first tag or comment at or after `at`; a "<" that starts neither is text. With `cdata`, a
// CDATA section is read as one, as in svg and MathML content.
std::optional<Token> next_token(std::string_view html, std::size_t at, bool cdata = false) {
    const std::size_t n = html.size();
    while (at < n) {
        const std::size_t lt = html.find('<', at);
        if (lt == std::string_view::npos || lt + 1 >= n) return std::nullopt;
        at = lt;
        const char next = html[at + 1];
        if (cdata && html.compare(at, 9, "<![CDATA[") == 0) {
            const std::size_t close = html.find("]]>", at + 9);
            return Token{.start = at, .end = close == std::string_view::npos ? n : close + 3, .comment = true};
        }
        if (html.substr(at, 4) == "<!--") {
            // "<!-->" and "<!--->" are whole comments; "--!>" ends one too.
            if (html.compare(at, 5, "<!-->") == 0) return Token{.start = at, .end = at + 5, .comment = true};
            if (html.compare(at, 6, "<!--->") == 0) return Token{.start = at, .end = at + 6, .comment = true};
            std::size_t end = n;
            for (std::size_t d = html.find("--", at + 4); d != std::string_view::npos;
                 d = html.find("--", d + 1)) {
                if (d + 2 < n && html[d + 2] == '>') {
                    end = d + 3;
                    break;
                }
                if (d + 3 < n && html[d + 2] == '!' && html[d + 3] == '>') {
                    end = d + 4;
                    break;
                }
            }
            return Token{.start = at, .end = end, .comment = true};
        }
        const bool closing = next == '/';
        const std::size_t name_at = at + (closing ? 2 : 1);
        if (next == '!' || next == '?' || (closing && (name_at >= n || !is_alpha(html[name_at])))) {
            const std::size_t close = html.find('>', at + 2);
            return Token{.start = at, .end = close == std::string_view::npos ? n : close + 1, .comment = true};
        }
        if (!is_alpha(html[name_at])) {
            ++at;
            continue;
        }
        std::size_t name_end = name_at;
        while (name_end < n && !is_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>')
            ++name_end;
        const std::string_view name = html.substr(name_at, name_end - name_at);
        const Tag read = read_tag(html, name_end);
        return Token{.start = at,
                     .end = read.end,
                     .closing = closing,
                     .self_closing = read.self_closing,
                     .font_attributes = read.font_attributes,
                     .html_encoding = read.html_encoding,
                     .name = name,
                     .tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()))};
    }
    return std::nullopt;
}

// Asks whether the request went away once every so many tokens: a pass over the largest bodies
// takes most of a second in the request's thread.
class GoneCheck {
  public:
    explicit GoneCheck(const CancelToken& cancel) : cancel_(cancel) {}
    bool gone() { return count_++ % 4096 == 0 && cancel_.is_cancelled(); }

  private:
    const CancelToken& cancel_;
    std::size_t count_ = 0;
};

}  // namespace

// Nothing when the markup needs no change. `dropped_formatting`, when given, tells whether any
// formatting element was left out.
std::expected<std::optional<std::string>, ParseFailure> flattened(std::string_view html, std::size_t max_depth,
                                                                  bool drop_formatting, const CancelToken& cancel,
                                                                  bool* dropped_formatting) {
    const std::size_t n = html.size();
    Stack stack;
    std::string out;
    std::size_t copied = 0;  // markup before this is in `out` already
    bool changed = false;
    // Elements left out beyond the limit whose end tags are still to come, by tag (and by name for
    // unknown tags). Whatever closes an element of the stack closes all of them too.
    std::array<std::size_t, GUMBO_TAG_LAST + 1> dropped{};
    std::unordered_map<std::string, std::size_t> dropped_unknown;
    std::unordered_set<std::string> opened_unknown;
    std::size_t dropped_total = 0;
    // An element kept beyond the limit, with what was left out under it when it opened.
    struct KeptBeyond {
        std::size_t level;
        std::array<std::size_t, GUMBO_TAG_LAST + 1> dropped;
        std::size_t dropped_total;
    };
    std::vector<KeptBeyond> kept_beyond;
    // Elements of the stack from `depth` up were closed, and whatever was left out above them.
    auto closed_to = [&](std::size_t depth) {
        const KeptBeyond* lowest = nullptr;
        for (const KeptBeyond& k : kept_beyond) {
            if (k.level >= depth) {
                lowest = &k;
                break;
            }
        }
        if (depth >= max_depth) {
            if (lowest == nullptr) return;
            dropped = lowest->dropped;
            dropped_total = lowest->dropped_total;
        } else if (dropped_total != 0) {
            dropped.fill(0);
            dropped_total = 0;
        }
        dropped_unknown.clear();
        while (!kept_beyond.empty() && kept_beyond.back().level >= depth) kept_beyond.pop_back();
    };
    auto forget_dropped = [&] { closed_to(stack.depth()); };
    // Names remembered, each set at most this many: a page uses a few dozen names of its own, and
    // past the cap an end tag is only no longer dropped early, which the tree builder does itself.
    constexpr std::size_t kNamesKept = 4096;
    // A tag left out still parts the texts around it, as the extraction would: a block's end tag
    // becomes <br>, any other an empty comment. Runs of them, with nothing but white space
    // between, give one comment or two line breaks, which read the same.
    std::size_t breaks = 0;
    bool parted = false;
    auto leave_out = [&](std::size_t from, std::size_t to, bool line_break) {
        const std::string_view between = html.substr(copied, from - copied);
        if (!changed || !std::all_of(between.begin(), between.end(), is_space)) {
            breaks = 0;
            parted = false;
        }
        out.append(between);
        if (line_break && breaks < 2) {
            out += "<br>";
            ++breaks;
        } else if (!line_break && !parted && breaks == 0) {
            out += "<!---->";
            parted = true;
        }
        copied = to;
        changed = true;
    };

    GoneCheck check(cancel);
    std::size_t at = 0;
    while (const auto token = next_token(html, at, stack.cdata())) {
        if (check.gone()) return std::unexpected(ParseFailure::Cancelled);
        at = token->end;
        if (token->comment) continue;
        const bool closing = token->closing;
        const std::string_view name = token->name;
        const GumboTag tag = token->tag;
        const std::size_t start = token->start;
        const bool beyond = stack.depth() >= max_depth;

        // A formatting tag that leaves svg or MathML stays: without it, what follows would be
        // read as their content.
        if (drop_formatting && is_formatting(tag) &&
            (closing || stack.html_rules(tag) || !breaks_out_of_foreign(tag, token->font_attributes))) {
            leave_out(start, at, false);
            if (dropped_formatting != nullptr) *dropped_formatting = true;
            continue;
        }
        if (closing) {
            // No element of a name never opened can be open: its end tag does nothing, and under
            // nesting beyond the limit a run of them would cost a walk down the stack each.
            const bool never_opened = beyond && tag == GUMBO_TAG_UNKNOWN && opened_unknown.size() < kNamesKept &&
                                      !opened_unknown.contains(lowered(name));
            if (never_opened) {
                out.append(html.substr(copied, start - copied));
                copied = at;
                changed = true;
                continue;
            }
            std::size_t* pending = &dropped[tag];
            if (tag == GUMBO_TAG_UNKNOWN) {
                auto found = dropped_unknown.find(lowered(name));
                pending = found == dropped_unknown.end() ? nullptr : &found->second;
            }
            if (pending != nullptr && *pending > 0) {
                // Left out under elements kept beyond the limit, it closes them too, as it
                // would the tree builder's: their end tags are written in its place.
                std::size_t under = kept_beyond.size();
                while (tag != GUMBO_TAG_UNKNOWN && under > 0 && kept_beyond[under - 1].dropped[tag] >= *pending)
                    --under;
                if (under < kept_beyond.size()) {
                    const KeptBeyond k = kept_beyond[under];
                    out.append(html.substr(copied, start - copied));
                    for (std::string_view closed : stack.pop_to(k.level)) {
                        out += "</";
                        out += closed;
                        out += '>';
                    }
                    copied = start;
                    changed = true;
                    kept_beyond.resize(under);
                    dropped = k.dropped;
                    dropped_total = k.dropped_total;
                }
                --*pending;
                --dropped_total;
                leave_out(start, at, ends_line(tag));
            } else if (stack.close(tag, name)) {
                forget_dropped();
            }
            continue;
        }
        if (tag == GUMBO_TAG_UNKNOWN && opened_unknown.size() < kNamesKept) opened_unknown.insert(lowered(name));
        const bool broke_out = stack.break_out(tag, token->font_attributes);
        if (broke_out) forget_dropped();
        const bool html_rules = stack.html_rules(tag);
        if (html_rules && stack.in_select()) {
            // A select holds options; most other start tags are ignored, and these end it.
            if (one_of(tag, {GUMBO_TAG_SELECT, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_TEXTAREA})) {
                if (stack.close(GUMBO_TAG_SELECT, name)) forget_dropped();
                if (tag == GUMBO_TAG_SELECT) continue;
            } else if (!one_of(tag, {GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP, GUMBO_TAG_SCRIPT, GUMBO_TAG_TEMPLATE})) {
                continue;
            }
        }
        if (html_rules && tag == GUMBO_TAG_PLAINTEXT) break;  // the rest is text
        if (html_rules && is_raw_text(tag)) {
            const std::size_t close =
                tag == GUMBO_TAG_SCRIPT ? find_script_end(html, at) : find_end_tag(html, at, name);
            at = close == std::string_view::npos ? n : close;
            continue;  // its end tag is read next and closes nothing of the stack
        }
        if (is_void(tag)) continue;
        if (token->self_closing && (!html_rules || tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH)) continue;
        if (stack.imply_end_tags(tag)) forget_dropped();
        // Beyond the limit, an element that changes how its content is read is kept a few levels
        // more: svg or MathML, HTML inside them, a select (which takes no svg), a template (whose
        // content is read afresh), and what the extraction leaves out (svg's scripts and styles,
        // noscript). Without it, a CDATA section or raw text would be read otherwise, or hidden
        // text read.
        const bool changes_reading =
            broke_out || stack.changes_reading(tag, token->html_encoding) ||
            one_of(tag, {GUMBO_TAG_SELECT, GUMBO_TAG_TEMPLATE, GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_NOSCRIPT});
        if (stack.depth() < max_depth) {
            stack.push(tag, name, token->html_encoding);
            continue;
        }
        if (changes_reading && stack.depth() < max_depth + kReadingLevels) {
            kept_beyond.push_back({stack.depth(), dropped, dropped_total});
            stack.push(tag, name, token->html_encoding);
            continue;
        }
        if (tag != GUMBO_TAG_UNKNOWN) {
            ++dropped[tag];
            ++dropped_total;
        } else if (dropped_unknown.size() < kNamesKept || dropped_unknown.contains(lowered(name))) {
            ++dropped_unknown[lowered(name)];
            ++dropped_total;
        }
        leave_out(start, at, false);
    }
    if (!changed) return std::optional<std::string>();
    out.append(html.substr(copied));
    return std::optional<std::string>(std::move(out));
}

// The markup's text alone, for a page too dense with elements for a tree of them within the limits
// (a long table, a long list, lines parted by <br>): every tag becomes a space, a block's end tag
// and a line break a line break, as the extraction parts them; the title stays, and what raw-text
// elements (scripts, styles) and noscript hold goes, as the extraction leaves it out.
std::expected<std::string, ParseFailure> text_markup(std::string_view html, const CancelToken& cancel) {
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;  // text before this is in `out` already, or left out
    std::size_t noscript = 0;
    bool line_open = false;  // text stands after the last line break
    auto text_up_to = [&](std::size_t to) {
        if (noscript > 0) return;
        const std::string_view text = html.substr(copied, to - copied);
        out.append(text);
        const std::size_t last_break = text.rfind('\n');
        const std::string_view tail = last_break == std::string_view::npos ? text : text.substr(last_break + 1);
        const bool words = !std::all_of(tail.begin(), tail.end(), is_space);
        line_open = last_break == std::string_view::npos ? line_open || words : words;
    };
    GoneCheck check(cancel);
    std::size_t at = 0;
    while (const auto token = next_token(html, at)) {
        if (check.gone()) return std::unexpected(ParseFailure::Cancelled);
        text_up_to(token->start);
        at = copied = token->end;
        if (token->comment) continue;
        const GumboTag tag = token->tag;
        if (tag == GUMBO_TAG_PLAINTEXT && !token->closing) {
            out += "<plaintext>";  // the rest is text
            break;
        }
        if (tag == GUMBO_TAG_NOSCRIPT) {
            if (!token->closing) ++noscript;
            else if (noscript > 0) --noscript;
        } else if (is_raw_text(tag) && !token->closing) {
            const std::size_t close =
                tag == GUMBO_TAG_SCRIPT ? find_script_end(html, at) : find_end_tag(html, at, token->name);
            const std::size_t end = close == std::string_view::npos ? html.size() : close;
            if (tag == GUMBO_TAG_TITLE && noscript == 0) {
                out += "<title>";
                out.append(html.substr(at, end - at));
                out += "</title>";
            }
            at = copied = end;  // its end tag is read next
        }
        // A block that starts after text ends the line as its implied end would.
        const bool breaks =
            tag == GUMBO_TAG_BR || (ends_line(tag) && (token->closing || line_open));
        out += breaks ? '\n' : ' ';
        if (breaks) line_open = false;
    }
    text_up_to(html.size());
    return out;
}

std::expected<std::string, ParseFailure> flatten_nesting(std::string_view html, std::size_t max_depth,
                                                         bool drop_formatting, const CancelToken& cancel) {
    auto flat = flattened(html, max_depth, drop_formatting, cancel);
    if (!flat) return std::unexpected(flat.error());
    return *flat ? std::move(**flat) : std::string(html);
}

}  // namespace qv::kb::document
