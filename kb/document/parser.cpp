/*
 * Turns raw content into a Document by one of three paths, chosen by the exact content type: plain
 * text is only trimmed; Markdown is rebuilt from md4c's callbacks into a flat MdTree and walked
 * into headings, flattened paragraphs and verbatim code; HTML is read through HtmlTree::parse and
 * walked for the text under <body>, then its white space is normalised. Every tree walk uses its
 * own vector as a stack, so deep nesting costs heap memory, not call stack. parse then sets the
 * title: a non-empty given title wins, then one found in the content, then first_line of the body.
 */
#include "document/parser.hpp"

#include <gumbo.h>
#include <md4c.h>
#include <openssl/sha.h>

#include <utility>
#include <vector>

#include "document/code_points.hpp"
#include "document/html_reader.hpp"
#include "document/html_rewrite.hpp"

namespace qv::kb::document {

namespace {

using detail::trim;

// SHA-256 of all the raw bytes, keeping only the first 16 of its 32 digest bytes as 32 lower-case
// hex characters; a byte 0xA7 gives "a7", high nibble first.
std::string content_hash(std::string_view raw) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

// Splits on '\n' only, keeping empty lines and whatever follows the last newline, so "a\n" gives
// {"a", ""} and "" gives {""}.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Markdown. md4c reports the document as nested enter/leave callbacks; we rebuild the tree because
// a node's text is needed before deciding what, if anything, the node writes.

struct MdNode {
    enum class Kind { block, span, text } kind = Kind::block;
    // Holds the md4c enum value that matches `kind`; callers cast it back to that enum.
    int type = 0;  // MD_BLOCKTYPE, MD_SPANTYPE or MD_TEXTTYPE by kind
    // Set only for headings, from md4c's detail (1 for "#", 2 for "##").
    unsigned level = 0;
    std::string text;
    std::vector<std::size_t> children;
    // Index into MdTree::nodes; the root's parent is itself (0), so a stray leave at the root
    // stays at 0.
    std::size_t parent = 0;
};

// Nodes live in one flat list and every walk keeps its own stack: quotes and lists nest as deep as
// the content says, far deeper than the call stack allows.
struct MdTree {
    std::vector<MdNode> nodes{MdNode{}};  // nodes[0] is the document
    std::size_t current = 0;
    bool entered_doc = false;

    // Appends a child of `current` and returns its index. References into `nodes` may move when it
    // grows, so callers index again after each push.
    std::size_t push(MdNode::Kind kind, int type) {
        MdNode node;
        node.kind = kind;
        node.type = type;
        node.parent = current;
        nodes.push_back(std::move(node));
        const std::size_t id = nodes.size() - 1;
        nodes[current].children.push_back(id);
        return id;
    }
    void leave() { current = nodes[current].parent; }
};

int md_enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
    auto* t = static_cast<MdTree*>(user);
    // The first document block is nodes[0] itself, so nothing is pushed and `current` stays 0; any
    // later document block becomes an ordinary child.
    if (type == MD_BLOCK_DOC && !t->entered_doc) {
        t->entered_doc = true;
        return 0;
    }
    const std::size_t id = t->push(MdNode::Kind::block, type);
    if (type == MD_BLOCK_H) t->nodes[id].level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
    t->current = id;
    return 0;
}

int md_leave_block(MD_BLOCKTYPE /*type*/, void* /*detail*/, void* user) {
    static_cast<MdTree*>(user)->leave();
    return 0;
}

int md_enter_span(MD_SPANTYPE type, void* /*detail*/, void* user) {
    auto* t = static_cast<MdTree*>(user);
    t->current = t->push(MdNode::Kind::span, type);
    return 0;
}

int md_leave_span(MD_SPANTYPE /*type*/, void* /*detail*/, void* user) {
    static_cast<MdTree*>(user)->leave();
    return 0;
}

// Text is a leaf: it is pushed under `current` but not entered, so no leave callback pairs with
// it.
int md_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
    auto* t = static_cast<MdTree*>(user);
    const std::size_t id = t->push(MdNode::Kind::text, type);
    t->nodes[id].text.assign(text, size);
    return 0;
}

// md4c hands entities over verbatim; the common ones and numeric references become their characters.
std::string decode_entity(std::string_view entity) {
    // `entity` arrives with its "&" and ";", so "&#65;" keeps the digits "65" (from index 2, size
    // 5-3) and "&#x41;" keeps "41" (from index 3, size 6-4).
    if (entity.size() >= 4 && entity[1] == '#') {
        const bool hex = entity[2] == 'x' || entity[2] == 'X';
        const std::string_view digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
        char32_t cp = 0;
        for (char ch : digits) {
            int d = -1;
            if (ch >= '0' && ch <= '9') d = ch - '0';
            else if (hex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
            else if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
            // A character outside the digit set leaves the entity as written. Checking the range
            // before each digit bounds cp by 0x10FFFF*16+15, well inside char32_t.
            if (d < 0 || cp > 0x10FFFF) return std::string(entity);
            cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
        }
        // Zero or a value past the Unicode range becomes U+FFFD; "&#x;" has no digits, so it also
        // reaches this line with cp 0.
        if (cp == 0 || cp > 0x10FFFF) cp = 0xFFFD;
        return detail::encode(std::u32string(1, cp));
    }
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"&amp;", "&"},       {"&lt;", "<"},          {"&gt;", ">"},          {"&quot;", "\""},
        {"&apos;", "'"},      {"&nbsp;", "\u00A0"},   {"&copy;", "\u00A9"},   {"&reg;", "\u00AE"},
        {"&hellip;", "\u2026"}, {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"}, {"&lsquo;", "\u2018"},
        {"&rsquo;", "\u2019"}, {"&ldquo;", "\u201C"}, {"&rdquo;", "\u201D"},
    };
    // Names match exactly, "&" and ";" included; any name not listed is returned unchanged.
    for (const auto& [name, value] : kNamed) {
        if (entity == name) return std::string(value);
    }
    return std::string(entity);
}

// Flattens everything under `root`, in document order, into one string. Markdown markup such as
// emphasis writes nothing, and only its text survives.
std::string node_text(const MdTree& tree, std::size_t root) {
    std::string out;
    // Pending nodes in document order, last to visit first.
    std::vector<std::size_t> pending(tree.nodes[root].children.rbegin(), tree.nodes[root].children.rend());
    while (!pending.empty()) {
        const MdNode& node = tree.nodes[pending.back()];
        pending.pop_back();
        if (node.kind == MdNode::Kind::text) {
            switch (static_cast<MD_TEXTTYPE>(node.type)) {
                case MD_TEXT_NORMAL:
                case MD_TEXT_CODE: out += node.text; break;
                case MD_TEXT_ENTITY: out += decode_entity(node.text); break;
                case MD_TEXT_NULLCHAR: out += "\uFFFD"; break;
                case MD_TEXT_BR: out += ' '; break;
                case MD_TEXT_SOFTBR: out += '\n'; break;
                default: break;  // inline HTML and math carry no prose
            }
            continue;
        }
        // Items of a list and paragraphs of a quote would otherwise run into each other.
        if (node.kind == MdNode::Kind::block && !out.empty() && out.back() != '\n') out += '\n';
        // Children are pushed reversed so the first child is popped next, giving a pre-order walk
        // without recursion.
        pending.insert(pending.end(), node.children.rbegin(), node.children.rend());
    }
    return trim(out);
}

// "Heading {#anchor}" names its own anchor; the anchor is not part of the heading's text.
std::string without_heading_id(std::string text) {
    // For "Intro {#intro}", `open` is 6; at least one character must sit between "{#" and "}",
    // none of them white space or a brace, and "{#" must start the text or follow a space or tab.
    // The result is then "Intro".
    if (text.empty() || text.back() != '}') return text;
    const std::size_t open = text.rfind("{#");
    if (open == std::string::npos || open + 3 > text.size() - 1) return text;
    for (std::size_t i = open + 2; i + 1 < text.size(); ++i) {
        const char ch = text[i];
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '{' || ch == '}') return text;
    }
    if (open > 0 && text[open - 1] != ' ' && text[open - 1] != '\t') return text;
    return trim(std::string_view(text).substr(0, open));
}

struct MdOutput {
    std::string body;
    std::string title;
};

// Only top-level blocks, and blocks reached through the default case, write to the body. Spans and
// text met directly under such blocks are skipped by the kind check.
MdOutput parse_markdown(std::string_view raw) {
    MdTree tree;
    MD_PARSER parser{};
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_LATEXMATHSPANS;
    parser.enter_block = md_enter_block;
    parser.leave_block = md_leave_block;
    parser.enter_span = md_enter_span;
    parser.leave_span = md_leave_span;
    parser.text = md_text;
    // md4c fails only when memory runs out; what it built until then is still walked.
    md_parse(raw.data(), static_cast<MD_SIZE>(raw.size()), &parser, &tree);

    MdOutput out;
    std::vector<std::size_t> pending(tree.nodes[0].children.rbegin(), tree.nodes[0].children.rend());
    while (!pending.empty()) {
        const std::size_t id = pending.back();
        pending.pop_back();
        const MdNode& node = tree.nodes[id];
        if (node.kind != MdNode::Kind::block) continue;
        switch (static_cast<MD_BLOCKTYPE>(node.type)) {
            case MD_BLOCK_H: {
                const std::string text = without_heading_id(node_text(tree, id));
                // A heading is written as its level in "#" marks on its own line, e.g. "\n##
                // Setup\n", the same form first_line strips and the splitter's heading test
                // recognises.
                out.body += '\n';
                out.body.append(node.level, '#');
                out.body += ' ';
                out.body += text;
                out.body += '\n';
                // The title is the first level-1 heading whose text is not empty, so a heading
                // made only of "{#id}" is passed over.
                if (node.level == 1 && out.title.empty() && !text.empty()) out.title = text;
                break;
            }
            case MD_BLOCK_P:
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
            case MD_BLOCK_QUOTE: {
                const std::string text = node_text(tree, id);
                // Lists and quotes are flattened whole through node_text, so their items come out
                // on separate lines. A quote gets "> " only before its first line.
                if (text.empty()) break;
                if (node.type == MD_BLOCK_QUOTE) out.body += "> ";
                out.body += text;
                out.body += "\n\n";
                break;
            }
            case MD_BLOCK_CODE:
                // Only the direct text leaves of a code block are copied, unchanged and untrimmed.
                for (std::size_t leaf : node.children) {
                    const MdNode& t = tree.nodes[leaf];
                    if (t.kind != MdNode::Kind::text) continue;
                    out.body += t.type == MD_TEXT_NULLCHAR ? std::string("\uFFFD") : t.text;
                }
                out.body += "\n\n";
                break;
            default:
                // Other blocks (tables, rules, HTML blocks and the like) write nothing themselves
                // and are descended into, in document order.
                pending.insert(pending.end(), node.children.rbegin(), node.children.rend());
                break;
        }
    }
    out.body = trim(out.body);
    return out;
}

// ---------------------------------------------------------------------------------------------
// HTML


const GumboVector* children_of(const GumboNode* node) {
    // Text, white-space, CDATA and comment nodes have no children and get nullptr.
    switch (node->type) {
        case GUMBO_NODE_DOCUMENT: return &node->v.document.children;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: return &node->v.element.children;
        default: return nullptr;
    }
}

bool is_text_node(const GumboNode* node) {
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
           node->type == GUMBO_NODE_CDATA;
}

// The text a node stands for when it is the first child of a title element.
std::string node_data(const GumboNode* node) {
    // Text-like and comment nodes give their text; an element gives its tag name, taken from its
    // original text when Gumbo does not know the tag.
    if (is_text_node(node) || node->type == GUMBO_NODE_COMMENT) return node->v.text.text;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
        if (node->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(node->v.element.tag);
        GumboStringPiece name = node->v.element.original_tag;
        gumbo_tag_from_original_text(&name);
        return std::string(name.data, name.length);
    }
    return {};
}

// Each line has runs of white space collapsed to one space and is trimmed. Runs of empty lines
// shrink to one, so "a \t b\n\n\n c" becomes "a b\n\nc".
std::string normalize_white_space(std::string_view text) {
    std::vector<std::string> kept;
    bool last_empty = false;
    for (std::string_view line : lines_of(text)) {
        std::u32string collapsed;
        bool in_space = false;
        for (char32_t c : detail::decode(line)) {
            if (detail::is_white_space(c)) {
                if (!in_space) collapsed.push_back(U' ');
                in_space = true;
            } else {
                collapsed.push_back(c);
                in_space = false;
            }
        }
        std::string cleaned = detail::encode(detail::trim(collapsed));
        if (cleaned.empty()) {
            if (last_empty) continue;
            last_empty = true;
        } else {
            last_empty = false;
        }
        kept.push_back(std::move(cleaned));
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += kept[i];
    }
    return trim(joined);
}

// The body before its white space is normalised.
HtmlText collected_text(const GumboNode* root) {
    HtmlText out;
    std::string& text = out.body;
    // An explicit stack: pages nest deeply enough to exhaust the call stack.
    struct Frame {
        const GumboNode* node;
        bool in_body;
        bool leaving;
    };
    std::vector<Frame> stack{{root, false, false}};
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        const GumboNode* node = frame.node;
        const bool element = node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
        if (frame.leaving) {
            // The leaving frame carries the parent's in_body, so <body> itself never ends a line.
            // Inside it, each element that ends_line accepts closes its text with '\n'.
            if (frame.in_body && ends_line(node->v.element.tag)) text += '\n';
            continue;
        }
        if (element) {
            const GumboTag tag = node->v.element.tag;
            // Any title element counts, inside <body> or out, and a later one overwrites an
            // earlier one. Only its first child is read.
            if (tag == GUMBO_TAG_TITLE && node->v.element.children.length > 0) {
                out.title =
                    trim(node_data(static_cast<const GumboNode*>(node->v.element.children.data[0])));
            }
            // The title is taken before this skip, so title text survives even inside script,
            // style or noscript, while their whole subtree stays out of the body.
            if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT) continue;
        } else if (is_text_node(node)) {
            if (frame.in_body) {
                // Each text node is trimmed and followed by one space, so "a<b>b</b>" reads "a b
                // ". Pure white-space nodes add nothing, and the extra spaces are left to
                // normalize_white_space.
                const std::string piece = trim(node->v.text.text);
                if (!piece.empty()) {
                    text += piece;
                    text += ' ';
                }
            }
            continue;
        }
        const GumboVector* children = children_of(node);
        if (children == nullptr) continue;
        const bool child_in_body = frame.in_body || (element && node->v.element.tag == GUMBO_TAG_BODY);
        // The leaving frame is pushed beneath the children, so it is popped only after every
        // descendant.
        if (element) stack.push_back({node, frame.in_body, true});
        for (unsigned i = children->length; i-- > 0;) {
            stack.push_back({static_cast<const GumboNode*>(children->data[i]), child_in_body, false});
        }
    }
    return out;
}

std::expected<HtmlText, std::string> parse_html(std::string_view raw, const CancelToken& cancel) {
    HtmlText out;
    // The tree goes before the text is normalised, so both are never held at once.
    {
        const auto tree = HtmlTree::parse(raw, cancel);
        // A failure comes back as the text parse_failure_text gives for it, which then becomes
        // parse's error.
        if (!tree) return std::unexpected(std::string(parse_failure_text(tree.error())));
        out = collected_text(tree->root());
    }
    out.body = normalize_white_space(out.body);
    return out;
}

}  // namespace

// The same walk and normalisation as parse_html, for a tree built by some other parse.
HtmlText html_text(const GumboInternalNode* root) {
    HtmlText out = collected_text(root);
    out.body = normalize_white_space(out.body);
    return out;
}

std::string first_line(std::string_view body) {
    for (std::string_view line : lines_of(body)) {
        // Only "#" marks at the very start are removed, so "  # x" keeps its "#" once trimmed; a
        // line of nothing but "#" is skipped.
        line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
        const std::string text = trim(line);
        if (text.empty()) continue;
        const std::u32string points = detail::decode(text);
        // Counted in code points, so a long line keeps its first 80 characters and never splits a
        // multibyte character.
        if (points.size() <= 80) return text;
        return detail::encode(std::u32string_view(points).substr(0, 80));
    }
    return "untitled";
}

std::expected<Document, std::string> parse(std::string_view raw, std::string_view content_type,
                                           std::string_view title, const CancelToken& cancel) {
    // The hash is taken from the raw bytes before any parsing, so it stays the same whatever the
    // content type. Content of only white space is not rejected and gives an empty body titled
    // "untitled".
    if (raw.empty()) return std::unexpected(std::string("empty content"));
    Document doc;
    doc.content_hash = content_hash(raw);
    if (content_type.empty() || content_type == kText) {
        doc.body = trim(raw);
        doc.content_type = kText;
    } else if (content_type == kMarkdown) {
        MdOutput md = parse_markdown(raw);
        doc.body = std::move(md.body);
        doc.title = std::move(md.title);
        doc.content_type = kMarkdown;
    } else if (content_type == kHtml) {
        auto html = parse_html(raw, cancel);
        if (!html) return std::unexpected(std::move(html.error()));
        doc.body = std::move(html->body);
        doc.title = std::move(html->title);
        doc.content_type = kHtml;
    } else {
        return std::unexpected("unsupported content_type: " + std::string(content_type));
    }
    // A given title replaces one found in the content; first_line is the last resort and never
    // yields an empty title.
    if (!title.empty()) doc.title = std::string(title);
    if (doc.title.empty()) doc.title = first_line(doc.body);
    doc.word_count = static_cast<long long>(detail::count(doc.body));
    return doc;
}

}  // namespace qv::kb::document
