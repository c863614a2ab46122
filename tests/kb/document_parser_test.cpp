/*
 * Pins down, through gtest expectations, how the document parser turns raw text, markdown or HTML
 * into a body, title, word count and content hash, and how the HTML nesting rewrite behaves. The
 * parse tests call parse(raw, content_type, title) and read either the returned fields or the
 * error string. first_line is checked on its own because it supplies the fallback title. The
 * flattening tests compare flatten_nesting output with exact strings. They also compare parse on
 * deep pages with a plain gumbo reading from bare_reading, so both paths must agree on body and
 * title.
 */
#include <gtest/gtest.h>
#include <gumbo.h>

#include <ostream>
#include <string>

#include "document/html_rewrite.hpp"
#include "document/parser.hpp"
#include "fixtures/hostile_html.hpp"

namespace {

using qv::kb::document::first_line;
using qv::kb::document::parse;

// Empty raw content fails with its own message even under the valid "text" type. Type names match
// case-sensitively, so "Markdown" fails while lower-case "markdown" parses in the cases below, and
// the error quotes the type exactly as given.
TEST(DocumentParse, RefusesEmptyContentAndUnknownTypes) {
    auto empty = parse("", "text", "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "empty content");

    auto capital = parse("x", "Markdown", "");
    ASSERT_FALSE(capital.has_value());
    EXPECT_EQ(capital.error(), "unsupported content_type: Markdown");

    auto other = parse("x", "pdf", "");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "unsupported content_type: pdf");
}

// Whitespace-only input is not refused as empty. The trimmed body is empty, so the title falls
// back to first_line's "untitled" and the count is zero. The hash is still taken over the raw
// bytes, as the next test shows.
TEST(DocumentParse, WhiteSpaceOnlyTextIsAnEmptyUntitledBody) {
    auto doc = parse("   ", "text", "");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->body, "");
    EXPECT_EQ(doc->title, "untitled");
    EXPECT_EQ(doc->word_count, 0);
    EXPECT_EQ(doc->content_hash, "0aad7da77d2ed59c396c99a74e49f3a4");
    EXPECT_EQ(doc->content_type, "text");
}

// The same five bytes give the same hash under an empty, text, markdown or html type, so the hash
// does not depend on type-specific extraction. An empty content_type is accepted and stored as
// "text".
TEST(DocumentParse, HashesTheRawBytesWhateverTheDeclaredForm) {
    for (const char* type : {"", "text", "markdown", "html"}) {
        auto doc = parse("hello", type, "given");
        ASSERT_TRUE(doc.has_value()) << type;
        EXPECT_EQ(doc->content_hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e") << type;
    }
    EXPECT_EQ(parse("hello", "", "")->content_type, "text");
}

// A caller-supplied title wins over the markdown heading "Found" and is kept with its surrounding
// spaces, untrimmed.
TEST(DocumentParse, CallerTitleIsKeptExactly) {
    auto doc = parse("# Found\n\nbody", "markdown", "  x ");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->title, "  x ");
}

// Trimming removes Unicode white space at both ends (U+3000, U+00A0, the newline), while the inner
// ASCII space stays. word_count counts code points, not bytes or words: 知识库 is 3, the space 1 and
// "text" 4, giving 8. With no caller title, the body's first line becomes the title.
TEST(DocumentParse, TextBodyIsTrimmedAndCountedInCodePoints) {
    auto doc = parse("\u3000 知识库 text\u00A0\n", "text", "");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->body, "知识库 text");
    EXPECT_EQ(doc->word_count, 8);
    EXPECT_EQ(doc->title, "知识库 text");
}

// One row of the parameterised extraction table. type is passed as content_type and must come back
// unchanged, and body and title are the exact expected outputs.
struct ExtractCase {
    const char* name;
    const char* type;
    std::string raw;
    std::string body;
    std::string title;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class DocumentExtract : public testing::TestWithParam<ExtractCase> {};

// Each case parses with an empty caller title, so the title comes from extraction or the
// first-line fallback. On failure the parser's error text is printed.
TEST_P(DocumentExtract, GivesBodyAndTitle) {
    const ExtractCase& c = GetParam();
    auto doc = parse(c.raw, c.type, "");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->body, c.body);
    EXPECT_EQ(doc->title, c.title);
    EXPECT_EQ(doc->content_type, c.type);
}

// Headings stay in the body as "# text", a setext heading is rewritten to that form, and
// "#NoSpace" is a plain paragraph. The first level-one heading with text becomes the title,
// otherwise first_line of the body does. Blank-line handling differs by block and is fixed exactly
// by each expected body. Links, images and emphasis keep only their words, and entities are
// decoded. Tables, HTML blocks, math and inline math give nothing, which leaves the double space
// in "Sum  is".
INSTANTIATE_TEST_SUITE_P(
    Markdown, DocumentExtract,
    testing::Values(
        ExtractCase{"HeadingStaysInBody", "markdown", "# Title\n\nBody text", "# Title\nBody text", "Title"},
        ExtractCase{"FirstLevelOneHeadingIsTitle", "markdown", "## Intro\n\n# Main\n\ntext",
                    "## Intro\n\n# Main\ntext", "Main"},
        ExtractCase{"NoLevelOneHeadingUsesFirstLine", "markdown", "## Only sub\n\ntext", "## Only sub\ntext",
                    "Only sub"},
        ExtractCase{"EmptyLevelOneHeadingIsNoTitle", "markdown", "#\n\n# Real\n", "# \n\n# Real", "Real"},
        ExtractCase{"SetextHeading", "markdown", "Main\n====\n\nbody", "# Main\nbody", "Main"},
        ExtractCase{"HeadingNeedsSpace", "markdown", "#NoSpace\n\ntext", "#NoSpace\n\ntext", "NoSpace"},
        ExtractCase{"ExplicitHeadingIdDropped", "markdown", "# Title {#intro}\n\ntext", "# Title\ntext",
                    "Title"},
        ExtractCase{"ListItemsOnTheirOwnLines", "markdown", "- one\n- two\n  - nested\n- three",
                    "one\ntwo\nnested\nthree", "one"},
        ExtractCase{"LooseOrderedList", "markdown", "1. first\n\n2. second\n\nafter", "first\nsecond\n\nafter",
                    "first"},
        ExtractCase{"QuoteParagraphsOnTheirOwnLines", "markdown", "> first\n>\n> second", "> first\nsecond",
                    "> first"},
        ExtractCase{"FencedCodeVerbatim", "markdown", "intro\n\n```go\nif x {\n    y()\n}\n```\n",
                    "intro\n\nif x {\n    y()\n}", "intro"},
        ExtractCase{"EmptyCodeBlock", "markdown", "```\n```\n\ntext", "text", "text"},
        ExtractCase{"InlineWordsKeptAddressesLost", "markdown",
                    "A [link](http://x.example) and `code` and ![alt](img.png) *em* ~~del~~",
                    "A link and code and alt em del", "A link and code and alt em del"},
        ExtractCase{"HardBreaksBecomeSpacesSoftBreaksStay", "markdown",
                    "line one  \nline two\\\nline three\nline four", "line one line two line three\nline four",
                    "line one line two line three"},
        ExtractCase{"TablesHtmlAndMathBlocksGiveNothing", "markdown",
                    "| a | b |\n|---|---|\n| 1 | 2 |\n\n<div>\nraw\n</div>\n\n$$x^2$$\n\nafter", "after",
                    "after"},
        ExtractCase{"InlineMathAndHtmlLost", "markdown", "Sum $x+y$ is <b>bold</b> here",
                    "Sum  is bold here", "Sum  is bold here"},
        ExtractCase{"EntitiesDecoded", "markdown", "Fish &amp; chips &#x4E2D;", "Fish & chips 中",
                    "Fish & chips 中"},
        ExtractCase{"AutomaticLinkKeepsText", "markdown", "see https://example.com now",
                    "see https://example.com now", "see https://example.com now"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text comes from the page with script, style, noscript and comments skipped. Block ends and table
// rows become line breaks, adjacent inline elements are parted by one space, and Unicode white
// space runs collapse to one space. Several line breaks in a row shrink to a single blank line.
// The last title element wins; a blank one clears the title, so first_line of the body is used.
// Text only in the head leaves an empty body and "untitled".
INSTANTIATE_TEST_SUITE_P(
    Html, DocumentExtract,
    testing::Values(
        ExtractCase{"TitleBodyAndSkippedScript", "html",
                    "<html><head><title> T </title></head><body><p>Hello <b>world</b></p><script>x()</script>"
                    "<div>Next</div></body></html>",
                    "Hello world\nNext", "T"},
        ExtractCase{"FragmentWithoutWrapper", "html", "<p>First para</p>\n\n\n<p>Second</p>",
                    "First para\nSecond", "First para"},
        ExtractCase{"RunsOfEmptyLinesBecomeOne", "html", "<p>a</p><br><br><br><p>b</p>", "a\n\nb", "a"},
        ExtractCase{"LaterTitleWins", "html",
                    "<html><head><title>One</title><title>Two</title></head><body>x</body></html>", "x", "Two"},
        ExtractCase{"LaterBlankTitleClearsFoundTitle", "html",
                    "<title>One</title><title> </title><body><p>Body line</p></body>", "Body line", "Body line"},
        ExtractCase{"StyleNoscriptCommentSkipped", "html",
                    "<body><style>p{}</style><noscript>enable</noscript><!-- c --><p>kept</p></body>", "kept",
                    "kept"},
        ExtractCase{"UnicodeWhiteSpaceCollapsed", "html", "<p>a&nbsp;&nbsp; b\u3000\u3000c</p>", "a b c",
                    "a b c"},
        ExtractCase{"AdjacentInlineElementsSeparated", "html", "<p><span>a</span><span>b</span></p>", "a b",
                    "a b"},
        ExtractCase{"TableRowsOnTheirOwnLines", "html",
                    "<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1 2\n3", "1 2"},
        ExtractCase{"HeadTextIgnored", "html", "<head><meta charset=utf-8><style>b{}</style></head>", "",
                    "untitled"}),
    [](const auto& info) { return std::string(info.param.name); });

// first_line skips lines that are blank or only hashes. It strips a leading hash run and its space
// only at the line start, so an indented "# " survives trimming. It cuts at 80 code points: 100
// three-byte characters give 80 characters, that is 240 bytes, not 80 bytes. Lines holding only
// white space, U+3000 included, give "untitled".
TEST(DocumentFirstLine, SkipsBlankAndHashOnlyLinesAndCutsAt80) {
    EXPECT_EQ(first_line("\n#\n###\nFourth line"), "Fourth line");
    EXPECT_EQ(first_line("## Heading\nnext"), "Heading");
    EXPECT_EQ(first_line("  # not stripped"), "# not stripped");
    EXPECT_EQ(first_line(" \n\u3000\n"), "untitled");

    std::string hundred;
    std::string eighty;
    for (int i = 0; i < 100; ++i) {
        hundred += "字";
        if (i < 80) eighty += "字";
    }
    EXPECT_EQ(first_line(hundred), eighty);
}

// 200000 '>' markers open 200000 nested quotes, and parsing must get through them without running
// out of stack. The expected body keeps a single "> " marker before the text.
TEST(DocumentParse, DeeplyNestedMarkdownQuotesDoNotExhaustTheStack) {
    const std::string raw = std::string(200000, '>') + " deep";
    auto doc = parse(raw, "markdown", "");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->body, "> deep");
}

// Bytes 0xff and 0xfe are not valid UTF-8. Each counts as one code point (2 + 2 = 4), and the body
// keeps them as they are.
TEST(DocumentParse, InvalidUtf8BytesCountAsOneCodePointEach) {
    auto doc = parse("ab\xff\xfe", "text", "");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->word_count, 4);
    EXPECT_EQ(doc->body, "ab\xff\xfe");
}

}  // namespace

namespace {

using qv::kb::document::flatten_nesting;

using qv::test::repeated;

// Nesting beyond the limit is laid flat: its text and line breaks stay, and markup that never
// nests that deep is not touched, however it is written.
TEST(HtmlFlattening, KeepsShallowMarkupAndTheTextOfDeepMarkup) {
    // Each case gives markup, a depth limit and the exact rewrite. Within the limit nothing
    // changes. Where elements open past the limit, their tags give way to an empty comment
    // "<!---->" while their text stays. A left-out block end becomes "<br>", and a run of left-out
    // tags, like the five <i>, leaves one comment. Implied ends, void elements, raw text and
    // comments add no depth.
    const struct {
        const char* label;
        std::string html;
        std::size_t depth;
        std::string flat;
    } cases[] = {
        {"shallow", "<div><p>a<p>b</div><ul><li>x<li>y</ul>", 3, "<div><p>a<p>b</div><ul><li>x<li>y</ul>"},
        {"implied ends do not count", repeated("<p>para", 10) + repeated("<li>item", 10) + "<td>x<td>y", 3,
         repeated("<p>para", 10) + repeated("<li>item", 10) + "<td>x<td>y"},
        {"void, raw text and comments",
         "<b><br><img src=x><script><i><i><i></script><!-- <i><i><i> --><textarea><u><u></textarea>", 2,
         "<b><br><img src=x><script><i><i><i></script><!-- <i><i><i> --><textarea><u><u></textarea>"},
        {"beyond the depth", "<b><i><u>deep</u> text</i></b>", 2, "<b><i><!---->deep<!----> text</i></b>"},
        {"a block's end becomes a line break", "<div><div><div>one</div><div>two</div></div></div>", 2,
         "<div><div><!---->one<br>two<br></div></div>"},
        {"a quoted '>' is no tag end", "<a title=\"x>y\"><b><i>z</i></b></a>", 2,
         "<a title=\"x>y\"><b><!---->z<!----></b></a>"},
        {"closing an ancestor closes what was left out", "<div><span><b>in</span><b>out</b></div>", 2,
         "<div><span><!---->in</span><b>out</b></div>"},
        {"foreign self-closing tags", "<svg><path/><g><path/><g>x</g></g></svg>", 2,
         "<svg><path/><g><path/><!---->x<!----></g></svg>"},
        {"runs of left-out tags",
         "<b><b>" + repeated("<i>\n", 5) + "x" + repeated("</i>", 5) + repeated("<div>", 3) + "y" +
             repeated("</div>", 3) + "</b>",
         2, "<b><b><!---->\n\n\n\n\nx<!---->y<br><br></b>"},
        {"an empty comment ends at once", "<!--><b><i>x</i></b>", 1, "<!--><b><!---->x<!----></b>"},
        {"comment ends", "<!---><!-- a --!><b><!-- <i> -- --><i>x", 1,
         "<!---><!-- a --!><b><!-- <i> -- --><!---->x"},
        {"style inside svg holds elements", "<svg><style><g><g>x", 2, "<svg><style><!---->x"},
        {"end tags of names never opened do nothing beyond the depth",
         "<b>a</x>b<y></y></y><i><u>c</x>d</u></i>", 2, "<b>a</x>b<y></y></y><i><!---->cd<!----></i>"},
    };
    // With the third argument true, b and a are removed although they sit at depth 2 of 512,
    // attributes and all, while p stays. The adjacent "</b><a href=y>" merges into one comment.
    for (const auto& c : cases) EXPECT_EQ(flatten_nesting(c.html, c.depth), c.flat) << c.label;
    EXPECT_EQ(flatten_nesting("<p><b id=1>x</b><a href=y>z</a></p>", 512, true),
              "<p><!---->x<!---->z<!----></p>");
}

// What the tree builder alone reads from the markup as it stands.
qv::kb::document::HtmlText bare_reading(const std::string& html) {
    // The options are a copy of gumbo's defaults with max_errors set to 0. Text is read with the
    // same html_text that parse uses, and it is taken out before gumbo_destroy_output frees the
    // tree it came from.
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    auto text = qv::kb::document::html_text(out->document);
    gumbo_destroy_output(&options, out);
    return text;
}

// Text the tokenizer reads although it looks like tags (raw text, RCDATA, CDATA, escaped script,
// comments, attribute values, what foreign content and its integration points change), and a tag
// before the doctype. The rewrite leaves such markup as it stands when it nests no deeper than the
// limit, and reads as the tree builder alone does under nesting beyond it, where the rewrite acts.
TEST(HtmlFlattening, ActsOnlyWhereTheTokenizerReadsTags) {
    const struct {
        const char* label;
        std::string html;
    } cases[] = {
        {"textarea", "<textarea>a</textareax>b</textarea><p>after</p>"},
        {"title", "<title>t</titlex>u</title><p>body</p>"},
        {"style", "<style>a</stylex><p>b</p></style><p>c</p>"},
        {"xmp", "<xmp>a</xmpx>b</xmp><iframe>c</iframex>d</iframe><noembed>e</x>f</noembed>"},
        {"end tag at the end", "<textarea>a</x>b</textarea"},
        {"script", "<script>a</scriptx>b</x></script><p>after</p>"},
        {"escaped script", "<script><!--<script></script></x><p>in</p>--></script><p>after</p>"},
        {"cdata in svg", "<svg><![CDATA[a>b</x>c]]></svg><p>after</p>"},
        {"cdata in foreignObject", "<svg><foreignObject><![CDATA[a>b</x>c]]></foreignObject></svg>"},
        {"cdata in html", "<p><![CDATA[a>b</x>c]]></p>"},
        {"a tag before the doctype", "</x><!DOCTYPE html><p>a<table><tr><td>b</td></tr></table>c"},
        {"comments", "<!-- a</x>b --><!--->c</x>d<!-- e --!>f</x>"},
        {"attribute values", "<p title=\"</x>\" data-a='</x>' data-b=</x>>a</p>"},
        {"plaintext", "<plaintext>a</x>b"},
        {"math text integration point", "<math><mi><mi><textarea>a</x>b</textarea></mi></mi></math>"},
        {"annotation-xml", "<math><annotation-xml encoding=\"text/html\"><textarea>a</x>b</textarea>"},
        {"foreignObject", "<svg><foreignObject><textarea>a</x>b</textarea></foreignObject></svg>"},
        {"self-closing svg", "<svg/><textarea>a</x>b</textarea>"},
        {"svg in a select", "<select><svg><textarea>a</x>b</textarea></select>"},
        {"breaking out of svg", "<svg><p><textarea>a</x>b</textarea></p></svg><svg><font color=red><xmp>c</x>d"},
        {"elements inside svg style", "<svg><style><g>a</x>b</g></style><title>c</x>d</title></svg>"},
    };
    // Each case is checked three ways. First, flatten_nesting at its default limit must return the
    // markup unchanged. Then the markup is parsed as it stands and again behind 600 opening divs
    // that push it past the limit. Both times parse must give the same body as the plain gumbo
    // reading, and gumbo's title or, when gumbo found none, first_line of that body. The page size
    // in the message tells the two pages apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(flatten_nesting(c.html).value(), c.html);
        for (const std::string& page : {c.html, repeated("<div>", 600) + c.html}) {
            const auto doc = parse(page, "html", "");
            ASSERT_TRUE(doc.has_value()) << doc.error();
            const auto bare = bare_reading(page);
            EXPECT_EQ(doc->body, bare.body) << page.size();
            EXPECT_EQ(doc->title, bare.title.empty() ? first_line(bare.body) : bare.title) << page.size();
        }
    }
}

// The rewrite of the largest bodies takes most of a second in the request's thread: a request gone
// meanwhile stops it.
TEST(HtmlFlattening, ARequestGoneStopsTheRewrite) {
    // The token is cancelled before the call, so the rewrite must fail with
    // ParseFailure::Cancelled instead of returning text. Because 600 divs exceed the limit of 512,
    // the rewrite has work to stop.
    qv::CancelToken gone;
    gone.cancel();
    const std::string deep = repeated("<div>", 600) + "deep words";
    const auto flat = flatten_nesting(deep, 512, false, gone);
    ASSERT_FALSE(flat.has_value());
    EXPECT_EQ(flat.error(), qv::kb::document::ParseFailure::Cancelled);
}

// 3000 nested divs reach far past the limit, and each div closes after one line of text. Whether a
// div end is kept or laid flat into a break, every "line N" from 0 to 2999 must still land on its
// own line.
TEST(HtmlFlattening, DeepPagesKeepTheirTextAndLines) {
    std::string page = "<html><body>" + repeated("<div>", 3'000);
    for (int i = 0; i < 3'000; ++i) page += "line " + std::to_string(i) + "</div>";
    auto doc = parse(page, "html", "");
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(doc->body.starts_with("line 0\nline 1\nline 2\n")) << doc->body.substr(0, 60);
    EXPECT_TRUE(doc->body.ends_with("\nline 2998\nline 2999")) << doc->body.substr(doc->body.size() - 60);
}

// A table too long for a tree of its cells within the limits is read as its text: one line per
// row, the title kept, what scripts and noscript hold left out as the tree's reading leaves it.
TEST(HtmlFlattening, ATableTooDenseForATreeKeepsItsRowsAndTitle) {
    // The loop appends rows until the page reaches 2u << 20 = 2097152 bytes. Each row has two
    // cells with an &amp; entity. Rows must come out as "i & i" lines, the head title must be
    // kept, and the script and noscript text must stay out of the body.
    std::string page =
        "<html><head><title>长表</title><script>var hidden = 1;</script></head><body>"
        "<noscript><p>no script words</p></noscript><table>";
    for (int i = 0; page.size() < (2u << 20); ++i) {
        page += "<tr><td>" + std::to_string(i) + "<td>&amp; " + std::to_string(i);
    }
    page += "</table><p>after <b>the</b> table</p></body></html>";
    auto doc = parse(page, "html", "");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->title, "长表");
    EXPECT_TRUE(doc->body.starts_with("0 & 0\n1 & 1\n")) << doc->body.substr(0, 60);
    EXPECT_TRUE(doc->body.ends_with("\nafter the table")) << doc->body.substr(doc->body.size() - 60);
    EXPECT_EQ(doc->body.find("hidden"), std::string::npos);
    EXPECT_EQ(doc->body.find("no script words"), std::string::npos);
}

}  // namespace
