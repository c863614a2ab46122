// What the editor hands over is checked before anything is written or sent: document paths,
// image extensions and payloads, video paths and the Markdown's first local image.
#include <gtest/gtest.h>

#include <string>

#include "media/image.hpp"
#include "media/markdown.hpp"
#include "media/thumbnail.hpp"
#include "text/base64.hpp"

namespace {

using namespace qv::app;

// Every failed import shows this one text, whatever the reason, with the accepted extensions
// listed.
const std::string kImportList = "参数无效: 不支持的文件格式，仅支持：docx, html, htm, rst, wiki, mediawiki, odt, rtf";

TEST(EditorChecks, CheckExtension) {
    struct Case {
        const char* path;
        bool import_ok;
        bool export_ok;
    };
    // The extension is whatever follows the last dot of the last path part, compared after
    // lower-casing. A name that is only a dot and an extension, or that ends in a dot, has no
    // extension.
    const Case cases[] = {
        {"/d/report.DOCX", true, true},
        {"/d/report.doc", false, false},
        {"/d/noext", false, false},
        {"/d/.rst", false, false},
        {"/d/trailing.", false, false},
        {"/d/paper.tex", false, true},
        {"/d.docx/readme", false, false},  // the folder's dot does not count
        {"/d/a.b.Html", true, true},
        {"/d/k.RS\xE2\x84\xAA", false, false},      // "RS" and a Kelvin sign lower to "rsk"
        {"/d/w.WIK\xC4\xB0", false, false},         // a dotted capital I lowers to "i" and a dot mark
    };
    for (const Case& c : cases) {
        auto imp = check_extension(c.path, kImportFormats);
        auto exp = check_extension(c.path, kExportFormats);
        EXPECT_EQ(imp.has_value(), c.import_ok) << c.path;
        EXPECT_EQ(exp.has_value(), c.export_ok) << c.path;
        // Import failures carry the same listing for unknown, missing and empty extensions alike.
        if (!imp) {
            EXPECT_EQ(imp.error().display(), kImportList) << c.path;
        }
    }
    // The export list is the import list plus tex.
    EXPECT_EQ(check_extension("/d/x.md", kExportFormats).error().display(),
              "参数无效: 不支持的文件格式，仅支持：docx, html, htm, rst, wiki, mediawiki, odt, rtf, tex");
    // Full Unicode lower-casing: a Kelvin sign before "v" makes "mkv".
    EXPECT_EQ(lower_unicode("m\xE2\x84\xAAV"), "mkv");
    // is_video lowers the same way, so the path with the Kelvin sign counts as mkv.
    EXPECT_TRUE(is_video("/v/clip.m\xE2\x84\xAAV"));
}

TEST(EditorChecks, NormalizeImageExt) {
    // Spaces are trimmed first, then leading dots are removed, then the rest is lowered. Anything
    // other than png, jpg, jpeg, svg, webp or gif becomes png. For ". gif" the dot is removed
    // after trimming, which leaves " gif"; that is unknown, so it becomes png.
    const std::pair<const char*, const char*> cases[] = {
        {" .PNG ", "png"}, {"..jpeg", "jpeg"}, {"JPG", "jpg"}, {"SVG", "svg"}, {"webp", "webp"}, {"gif", "gif"},
        {"bmp", "png"},    {"tiff", "png"},    {"", "png"},    {". gif", "png"}, {".", "png"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_image_ext(in), out) << "[" << in << "]";
    // clean_image_ext applies the same trimming, dot removal and lowering.
    EXPECT_EQ(clean_image_ext(" ..Png"), "png");
}

TEST(EditorChecks, DecodeImagePayload) {
    // Exactly kImagePayloadLimit bytes, the largest payload accepted.
    const std::string limit(kImagePayloadLimit, 'x');
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
    };
    // Only canonical standard base64 passes: padding is required, and whitespace, a data: prefix,
    // stray bits and URL-safe letters are all rejected. Empty input has its own text, and one byte
    // past the limit is too large.
    const Case cases[] = {
        {qv::text::base64_encode("hi"), nullptr},
        {"aGk", "参数无效: 图片数据无效（base64 解码失败）"},          // padding missing
        {"aGk=\n", "参数无效: 图片数据无效（base64 解码失败）"},       // a line break
        {"data:image/png;base64,aGk=", "参数无效: 图片数据无效（base64 解码失败）"},
        {"aGl=", "参数无效: 图片数据无效（base64 解码失败）"},         // bits after the last byte
        {"aG-_", "参数无效: 图片数据无效（base64 解码失败）"},         // URL-safe letters
        {"", "参数无效: 图片数据为空"},
        {qv::text::base64_encode(limit), nullptr},
        {qv::text::base64_encode(limit + "x"), "参数无效: 图片体积过大（超过 10MB）"},
    };
    for (const Case& c : cases) {
        auto r = decode_image_payload(c.text);
        // Only the first 30 characters are printed, since the limit cases are megabytes long.
        const std::string shown = c.text.substr(0, 30);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << shown;
        } else {
            ASSERT_FALSE(r.has_value()) << shown;
            EXPECT_EQ(r.error().display(), c.error) << shown;
        }
    }
    // The decoded bytes are returned whole, all kImagePayloadLimit of them.
    EXPECT_EQ(decode_image_payload(qv::text::base64_encode(limit))->size(), kImagePayloadLimit);
}

TEST(EditorChecks, IsVideo) {
    // Only the part after the last dot of the last path part counts. A name with no dot is matched
    // whole, so mp4 passes while clipmp4 does not.
    const std::pair<const char*, bool> cases[] = {
        {"/v/a.MP4", true},       {"/v/a.webm", true},     {"/v/a.mp4.txt", false}, {"/v.mp4/file", false},
        {"/v/clipmp4", false},    {"mp4", true},           {"/v/a.MoV", true},      {"/v/a.flv", false},
        {"/v/a.mkv", true},       {"/v/a.", false},
    };
    for (auto [path, video] : cases) EXPECT_EQ(is_video(path), video) << path;
}

TEST(EditorChecks, FirstLocalImageOfMarkdown) {
    // Images whose source is empty, starts with data: or starts with lower-case http are skipped;
    // HTTP in capitals is kept. Spaces around the source are trimmed, and a title stays part of
    // it. The alt text may span lines. A space before the parenthesis, or a missing closing
    // parenthesis, means there is no image.
    const std::pair<const char*, const char*> cases[] = {
        {"![a](https://x/a.png) text ![b](  /p/b.png  )", "/p/b.png"},
        {"![a](HTTP://x/a.png)", "HTTP://x/a.png"},
        {"![a]() ![b](data:image/png;base64,xx) ![c](c.png)", "c.png"},
        {"no image here", nullptr},
        {"![empty]()", nullptr},
        {"![t](/p/c.png \"title\")", "/p/c.png \"title\""},
        {"![spans\nlines](x.png)", "x.png"},
        {"![a] (x.png)", nullptr},
        {"![a](x.png", nullptr},
        {"![a] ![b](y.png)", "y.png"},
    };
    for (auto [md, want] : cases) {
        auto got = first_img_src_from_markdown(md);
        if (want == nullptr) {
            // value_or shows what was found when no image was expected.
            EXPECT_FALSE(got.has_value()) << md << " -> " << got.value_or("");
        } else {
            EXPECT_EQ(got, std::optional<std::string>(want)) << md;
        }
    }
}

}  // namespace
