// The content windows of the real application with the stand-in daemon: a new article written in
// its own window, styled, saved through the save-article window that the daemon's event opens,
// and found first in the library; the new-article draft kept across a restart; and an image-text
// post made in its own window and listed as one.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "page_test.hpp"
#include "fixtures/test_paths.hpp"
#include "text/base64.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;

namespace {

using qv::test::read_file;

// A 2x2 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAD0lEQVR4nGNgmFECQhAKABuOBDFMbDdLAAAAAElFTkSuQmCC";

const std::string kHelpers = qv::e2e::page_helpers({"radio", "menuitem"}) + R"JS(
const stored = () => JSON.parse(localStorage.getItem('quorvane-editor') || '{}').state || {};
)JS";

class ArticleEditorE2e : public qv::e2e::PageTest {
protected:
    ArticleEditorE2e() : PageTest(kHelpers) {}

    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        image_ = work_.path() / "cover-e2e.png";
        std::ofstream(image_, std::ios::binary) << qv::text::base64_decode(kPng).value();
        std::ofstream(work_.path() / "chooser.txt") << image_.string() << "\n";
        start();
    }

    void start() {
        driver_ = std::make_unique<Driver>(Driver::Options{
            .binary = qv::test::bin_dir() / "quorvane",
            .home = home_.path(),
            .env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                    {"QUORVANE_TEST_DIALOG_ANSWERS", (work_.path() / "chooser.txt").string()},
                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}},
            .output = output_file()});
    }

    std::filesystem::path standin_file() const { return work_.path() / "standin" / "standin.json"; }

    // The article of `title` as the stand-in stored it; null when it holds none.
    json saved_article(const std::string& title) const {
        const json doc = json::parse(read_file(standin_file()));
        for (const auto& a : doc.at("articles"))
            if (a.value("title", "") == title) return a;
        return nullptr;
    }

    // Signs in (or, when still signed in, waits for the main frame) and opens a new-article window
    // from the create menu.
    void open_new_article(bool sign_in) {
        ASSERT_TRUE(driver_->ready()) << output();
        ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
        ASSERT_TRUE(driver_->wait_ready());
        main_ = driver_->current();
        if (sign_in) {
            ASSERT_EQ(driver_->sign_in(), "") << output();
        } else {
            ASSERT_TRUE(driver_->wait_signed_in()) << output();
        }
        ASSERT_TRUE(driver_->click_button("创作"));
        ASSERT_TRUE(driver_->click_button("文章Markdown创作", "[role='menu']"));
        ASSERT_TRUE(driver_->switch_to_page("/article-editor")) << output();
        ASSERT_TRUE(driver_->wait_ready());
        ASSERT_TRUE(driver_->wait_for_text("新建文章")) << output();
    }

    // Waits until only `keep` is left open, then switches to it.
    void expect_only_window_left(const std::string& keep) {
        std::vector<std::string> left;
        for (int i = 0; i < 100; ++i) {
            left = driver_->handles();
            if (left.size() == 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(left, std::vector<std::string>{keep}) << output();
        driver_->switch_to(keep);
    }

    // Replaces the source pane's text by typing it.
    // Stores the small picture at the daemon, as a paste does; `url` is the address it gave.
    void upload_picture(std::string& url);

    void wait_for_preview_picture() {
        STEP(R"JS(
await until('the picture in the preview', () => {
  const img = document.querySelector('[data-editor-preview="true"] img');
  return img && img.complete && img.naturalWidth === 2;
});
)JS");
    }

    // Exports through the file menu into `path`, as the save dialog answers it; `told`, when given,
    // is a notice that must show as well.
    void export_as(const char* item, const fs::path& path, const std::string& told = "") {
        std::ofstream(work_.path() / "chooser.txt", std::ios::trunc) << path.string() << "\n";
        ASSERT_TRUE(driver_->click_button("文件"));
        ASSERT_TRUE(driver_->click_button(item, "[role='menu']"));
        ASSERT_TRUE(driver_->wait_for_text("已写入 " + path.filename().string())) << output();
        if (!told.empty()) {
            ASSERT_TRUE(driver_->wait_for_text(told)) << output();
        }
        ASSERT_TRUE(driver_->click_button("确定", "[role='dialog']"));
    }

    void type_source(const std::string& keys) {
        const std::string editor = driver_->find(".cm-content");
        ASSERT_FALSE(editor.empty());
        ASSERT_TRUE(driver_->click(editor));
        ASSERT_TRUE(driver_->type(editor, "\xee\x80\x89" "a" "\xee\x80\x80" "\xee\x80\x83"));  // Ctrl+A, release, Backspace
        ASSERT_TRUE(driver_->type(editor, keys));
    }

    fs::path image_;
    std::string main_;
};

constexpr const char* kEnter = "\xee\x80\x87";

TEST_F(ArticleEditorE2e, NewArticleSavedThroughBothWindowsAndListedFirst) {
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_EQ(driver_->sign_in(), "") << output();
    driver_->go("/content/articles");
    ASSERT_TRUE(driver_->wait_for_text("文章")) << output();
    open_new_article(false);

    type_source(std::string("# E2E Heading") + kEnter + kEnter + "First paragraph of the walk." + kEnter + kEnter);
    STEP(R"JS(
await until('the typed heading in the preview', () => {
  const h = document.querySelector('[data-editor-preview="true"] h1');
  return h && h.textContent === 'E2E Heading';
});
)JS");

    // An image picked in the insert dialog (the test's chooser answer) goes up to the stand-in and
    // its address into the text.
    const json inserted = step(R"JS(
await click('插入内容', () => named('插入内容'));
const dialog = await until('the insert dialog', () => document.querySelector('[role=dialog]'));
await click('the image tab', () => named('图片', dialog));
await click('选择本地图片…', () => named('选择本地图片…', dialog));
const shown = await until('the uploaded address', () =>
  all('div', dialog).find((d) => d.children.length === 0 && d.textContent.startsWith('http://')));
await click('插入', () => { const b = named('插入', dialog); return b && !b.disabled && b; });
await until('the dialog closed', () => !document.querySelector('[role=dialog]'));
return shown.textContent;
)JS");
    ASSERT_TRUE(inserted.value("ok", false)) << inserted.dump(2) << output();
    const std::string address = inserted.at("v").get<std::string>();
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    STEP("await until('the image in the text', () => document.querySelector('.cm-content').innerText.includes(" +
         json("![cover-e2e](" + address + ")").dump() + "));");
    STEP(R"JS(
await until('the uploaded image in the preview', () => {
  const img = document.querySelector('[data-editor-preview="true"] img');
  return img && img.getAttribute('src').startsWith('http://127.0.0.1:') && img.complete && img.naturalWidth === 2;
});
)JS");

    STEP(R"JS(
await click('翡翠绿', () => named('翡翠绿'));
await until('the colour in the preview', () => {
  const h = document.querySelector('[data-editor-preview="true"] h1');
  return h && getComputedStyle(h).borderBottomColor === 'rgb(0, 152, 116)';
});
)JS");
    shot("01-editor");

    ASSERT_TRUE(driver_->click_button("保存", "header"));
    const std::string editor_window = driver_->current();
    ASSERT_TRUE(driver_->switch_to_page("/save-article")) << output();
    ASSERT_TRUE(driver_->wait_ready());
    STEP(R"JS(
const title = await until('the title field', () => document.querySelector("textarea[aria-label='标题']"));
if (title.value !== 'E2E Heading') throw new Error('title ' + title.value);
const desc = document.querySelector("textarea[aria-label='描述']").value;
if (desc !== 'First paragraph of the walk.') throw new Error('desc ' + desc);
const auto = named('自动', document, '[role=radio]');
if (auto.getAttribute('aria-checked') !== 'true') throw new Error('not in auto cover mode');
await until('the first image as the cover', () => document.body.innerText.includes('首张图片'));
)JS");
    shot("02-save-article");
    ASSERT_TRUE(driver_->click_button("保存", "form footer"));

    // Both windows close; the library left open in the main window lists the article first.
    ASSERT_NE(main_, editor_window);
    ASSERT_NO_FATAL_FAILURE(expect_only_window_left(main_));
    STEP(R"JS(
await until('the article first in the library', () => {
  const first = document.querySelector('[data-testid=article-row]');
  return first && first.innerText.includes('E2E Heading');
});
)JS");
    shot("03-library");

    const json saved = saved_article("E2E Heading");
    ASSERT_FALSE(saved.is_null()) << read_file(standin_file());
    const json& pd = saved.at("publish_data");
    const std::string markdown = pd.at("markdown").get<std::string>();
    const std::string html = pd.at("content").get<std::string>();
    EXPECT_NE(markdown.find("# E2E Heading"), std::string::npos) << markdown;
    ASSERT_EQ(pd.at("files").size(), 1u) << pd.dump(2);
    const std::string image = pd.at("files")[0].get<std::string>();
    EXPECT_EQ(image.rfind("http://127.0.0.1:", 0), 0u) << image;
    EXPECT_NE(markdown.find("](" + image + ")"), std::string::npos) << markdown;
    EXPECT_NE(html.find("style=\""), std::string::npos);
    EXPECT_NE(html.find("#009874"), std::string::npos) << html.substr(0, 2000);
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(pd.value("autoThumb", false), true);
    EXPECT_EQ(pd.at("thumb"), json::array({image}));
}

// The source pane writes to the editor's store only after a pause in typing; a save pressed at
// once still takes the word just typed, into both the Markdown and the HTML.
TEST_F(ArticleEditorE2e, WordTypedJustBeforeSaveIsInBothTexts) {
    ASSERT_NO_FATAL_FAILURE(open_new_article(true));
    ASSERT_NO_FATAL_FAILURE(type_source(std::string("# Quick save") + kEnter + kEnter + "Body"));
    STEP(R"JS(
await until('the body in the preview', () => {
  const p = document.querySelector('[data-editor-preview="true"] p:not([style*="font-size: 0px"])');
  return p && p.textContent === 'Body';
});
)JS");
    ASSERT_TRUE(driver_->type(driver_->find(".cm-content"), " NEWWORD"));
    ASSERT_TRUE(driver_->click_button("保存", "header"));
    ASSERT_TRUE(driver_->switch_to_page("/save-article")) << output();
    ASSERT_TRUE(driver_->wait_ready());
    STEP(R"JS(
const desc = await until('the description', () => document.querySelector("textarea[aria-label='描述']"));
if (desc.value !== 'Body NEWWORD') throw new Error('desc ' + desc.value);
)JS");
    ASSERT_TRUE(driver_->click_button("保存", "form footer"));
    ASSERT_NO_FATAL_FAILURE(expect_only_window_left(main_));

    const json saved = saved_article("Quick save");
    ASSERT_FALSE(saved.is_null()) << read_file(standin_file());
    const json& pd = saved.at("publish_data");
    EXPECT_NE(pd.at("markdown").get<std::string>().find("Body NEWWORD"), std::string::npos) << pd.dump(2);
    EXPECT_NE(pd.at("content").get<std::string>().find("Body NEWWORD"), std::string::npos) << pd.dump(2);
}

// A long article is put into the preview only where it is near the part in view; the save still
// takes the whole of it.
TEST_F(ArticleEditorE2e, LongArticleShownInPartsIsSavedWhole) {
    ASSERT_NO_FATAL_FAILURE(open_new_article(true));
    STEP(R"JS(
const view = document.querySelector('.cm-content').cmTile.root.view;
let text = '# Long article\n\n';
let parts = 0;
while (text.length < 36000) text += `## Section ${++parts}\n\nParagraph ${parts} with **bold** and \`code\`.\n\n`;
text += 'LASTPARAGRAPH\n';
view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
const pane = document.querySelector('[data-testid="preview"]');
await until('the end of the article at the end of the preview', () => {
  pane.scrollTop = pane.scrollHeight;
  const ps = document.querySelectorAll('[data-editor-preview="true"] p');
  return ps.length > 0 && ps[ps.length - 1].textContent === 'LASTPARAGRAPH';
}, 60000);
const shown = document.querySelectorAll('[data-editor-preview="true"] h2').length;
if (shown === 0 || shown >= parts / 2) throw new Error(`${shown} of ${parts} parts in the preview`);
)JS");
    ASSERT_TRUE(driver_->click_button("保存", "header"));
    bool switched = false;
    for (int i = 0; i < 6 && !(switched = driver_->switch_to_page("/save-article")); ++i) {
    }
    ASSERT_TRUE(switched) << output();
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_TRUE(driver_->click_button("保存", "form footer"));
    ASSERT_NO_FATAL_FAILURE(expect_only_window_left(main_));

    const json saved = saved_article("Long article");
    ASSERT_FALSE(saved.is_null()) << read_file(standin_file());
    const std::string html = saved.at("publish_data").at("content").get<std::string>();
    for (const char* section : {"Section 1<", "Section 300<", "LASTPARAGRAPH"}) EXPECT_NE(html.find(section), std::string::npos) << section;
}

// Whether a file below `dir` holds `ascii` the way the web process stores local-storage values
// (UTF-16; a committed change may still sit in the database's write-ahead log).
bool on_disk_below(const fs::path& dir, const std::string& ascii) {
    std::string wide;
    for (char c : ascii) wide += {c, '\0'};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && read_file(it->path()).find(wide) != std::string::npos) return true;
    }
    return false;
}

TEST_F(ArticleEditorE2e, NewArticleDraftSurvivesARestart) {
    ASSERT_NO_FATAL_FAILURE(open_new_article(true));
    ASSERT_NO_FATAL_FAILURE(type_source(std::string("# Draft kept") + kEnter + kEnter + "Across restarts."));
    STEP(R"JS(
await until('the draft in storage', () => (stored().newArticleDraft || {}).content === '# Draft kept\n\nAcross restarts.');
)JS");

    // The web process writes local storage to disk a moment after the change; the restart waits for it.
    bool written = false;
    for (int i = 0; i < 300 && !(written = on_disk_below(home_.path(), "Across restarts.")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(written) << "the draft never reached the disk";
    driver_.reset();
    start();
    // The stand-in keeps its sign-in across the restart.
    ASSERT_NO_FATAL_FAILURE(open_new_article(false));
    STEP(R"JS(
await until('the draft in the source pane', () =>
  document.querySelector('.cm-content').innerText.replace(/\u00a0/g, ' ').trim() === '# Draft kept\n\nAcross restarts.');
)JS");
    shot("04-draft-after-restart");
}

TEST_F(ArticleEditorE2e, ImageTextPostWithTwoImagesIsListedAsImageText) {
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    main_ = driver_->current();
    ASSERT_EQ(driver_->sign_in(), "") << output();
    driver_->go("/content/articles");
    ASSERT_TRUE(driver_->wait_for_text("文章")) << output();

    // The chooser answers with two images; the first becomes the cover.
    const fs::path second = work_.path() / "second-e2e.png";
    fs::copy_file(image_, second);
    std::ofstream(work_.path() / "chooser.txt", std::ios::trunc) << image_.string() << "\n" << second.string() << "\n";

    ASSERT_TRUE(driver_->click_button("创作"));
    ASSERT_TRUE(driver_->click_button("图文图片配文发布", "[role='menu']"));
    ASSERT_TRUE(driver_->switch_to_page("/create-graph-text")) << output();
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_TRUE(driver_->wait_for_text("新建图文")) << output();
    ASSERT_TRUE(driver_->type(driver_->find("textarea[aria-label='标题']"), "E2E image post"));
    ASSERT_TRUE(driver_->type(driver_->find("textarea[aria-label='描述']"), "Two pictures."));
    STEP(R"JS(
await click('添加', () => named('添加'));
await until('both images shown', () => {
  const imgs = all('main img');
  return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth === 2) &&
    document.body.innerText.includes('拖拽调整顺序 · 首张为封面');
});
)JS");
    shot("05-image-text");
    ASSERT_TRUE(driver_->click_button("创建图文", "footer"));
    ASSERT_NO_FATAL_FAILURE(expect_only_window_left(main_));
    STEP(R"JS(
await until('the post first in the library, as image-text', () => {
  const first = document.querySelector('[data-testid=article-row]');
  return first && first.innerText.includes('E2E image post') && [...first.cells].some((c) => c.textContent === '图文');
});
)JS");
    shot("06-library-image-text");

    const json saved = saved_article("E2E image post");
    ASSERT_FALSE(saved.is_null()) << read_file(standin_file());
    EXPECT_EQ(saved.value("publish_type", 0), 2);
    const json& pd = saved.at("publish_data");
    EXPECT_EQ(pd.value("desc", ""), "Two pictures.");
    EXPECT_EQ(pd.at("files"), json::array({image_.string(), second.string()}));
    EXPECT_EQ(pd.at("thumb"), json::array({image_.string()}));
}

}  // namespace

void ArticleEditorE2e::upload_picture(std::string& url) {
    const json uploaded = step(std::string("const r = await call('upload_image_bytes_to_daemon', {data: '") + kPng +
                               "', ext: 'png'}); if (!r.ok) throw new Error(JSON.stringify(r)); return r.value;");
    ASSERT_TRUE(uploaded.value("ok", false)) << uploaded.dump() << output();
    url = uploaded["v"].get<std::string>();
}

// A picture the daemon stored, in an article exported twice: the HTML file carries the picture
// itself and no address on the daemon's port; the Markdown file links a copy beside it.
TEST_F(ArticleEditorE2e, ExportsCarryTheirPicture) {
    ASSERT_NO_FATAL_FAILURE(open_new_article(true));
    std::string url;
    ASSERT_NO_FATAL_FAILURE(upload_picture(url));
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    ASSERT_NO_FATAL_FAILURE(type_source(std::string("# 带图") + kEnter + kEnter + "![图](" + url + ")"));
    ASSERT_NO_FATAL_FAILURE(wait_for_preview_picture());

    const fs::path folder = work_.path() / "导出 文件";
    fs::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(export_as("导出 HTML", folder / "带图.html"));
    const std::string html = read_file(folder / "带图.html");
    EXPECT_EQ(html.find("127.0.0.1"), std::string::npos);
    const std::string lead = "<img src=\"data:image/png;base64,";
    const auto at = html.find(lead);
    ASSERT_NE(at, std::string::npos) << html.substr(0, 2000);
    const auto from = at + lead.size();
    EXPECT_EQ(qv::text::base64_decode(html.substr(from, html.find('"', from) - from)), qv::text::base64_decode(kPng));
    shot("export-html-written");

    ASSERT_NO_FATAL_FAILURE(export_as("导出 Markdown", folder / "带图.md"));
    const std::string md = read_file(folder / "带图.md");
    const std::string name = url.substr(url.rfind('/') + 1);
    EXPECT_NE(md.find("![图](带图.assets/" + name + ")"), std::string::npos) << md;
    EXPECT_EQ(md.find("127.0.0.1"), std::string::npos) << md;
    EXPECT_EQ(read_file(folder / "带图.assets" / name), qv::text::base64_decode(kPng).value());
}

// An article's addresses are data: a daemon route behind "/files/..", a key in a hidden folder and a
// picture inside code are neither read nor written anywhere, and a file already in the export's
// folder stays as it is while the article's own picture still comes along.
TEST_F(ArticleEditorE2e, ExportsReadOnlyTheArticlesOwnPictures) {
    ASSERT_NO_FATAL_FAILURE(open_new_article(true));
    std::string url;
    ASSERT_NO_FATAL_FAILURE(upload_picture(url));
    const fs::path target = work_.path() / "proxies.txt";
    std::ofstream(target) << "original";
    const fs::path key = home_.path() / ".ssh" / "id_rsa";
    fs::create_directories(key.parent_path());
    std::ofstream(key) << "PRIVATE KEY";
    const std::string route = url.substr(0, url.find("/files/")) + "/files/../proxy/export?path=" + target.string();
    ASSERT_NO_FATAL_FAILURE(type_source(std::string("# 带图") + kEnter + kEnter + "![图](" + url + ")" + kEnter + kEnter +
                                        "![坏](" + route + ")" + kEnter + kEnter + "![钥](" + key.string() + ")" + kEnter +
                                        kEnter + "```" + kEnter + "![码](/etc/hostname)" + kEnter + "```"));
    ASSERT_NO_FATAL_FAILURE(wait_for_preview_picture());

    const fs::path folder = work_.path() / "导出";
    const std::string kTwoUnread = "2 张图片无法读取，导出文件中保留了原地址";
    const std::string name = url.substr(url.rfind('/') + 1);
    const std::string stem = name.substr(0, name.rfind('.'));
    fs::create_directories(folder / "带图.assets");
    std::ofstream(folder / "带图.assets" / name) << "user's";
    ASSERT_NO_FATAL_FAILURE(export_as("导出 Markdown", folder / "带图.md", kTwoUnread));
    const std::string md = read_file(folder / "带图.md");
    EXPECT_NE(md.find("![图](带图.assets/" + stem + "-2.png)"), std::string::npos) << md;
    EXPECT_NE(md.find("![坏](" + route + ")"), std::string::npos) << md;
    EXPECT_NE(md.find("![钥](" + key.string() + ")"), std::string::npos) << md;
    EXPECT_NE(md.find("```\n![码](/etc/hostname)\n```"), std::string::npos) << md;
    EXPECT_EQ(read_file(folder / "带图.assets" / name), "user's");
    EXPECT_EQ(read_file(folder / "带图.assets" / (stem + "-2.png")), qv::text::base64_decode(kPng).value());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "带图.assets"), {}), 2);

    ASSERT_NO_FATAL_FAILURE(export_as("导出 HTML", folder / "带图.html", kTwoUnread));
    const std::string html = read_file(folder / "带图.html");
    EXPECT_EQ(html.find(qv::text::base64_encode("PRIVATE KEY")), std::string::npos);
    EXPECT_NE(html.find("data:image/png;base64,"), std::string::npos);
    EXPECT_EQ(read_file(target), "original");
}
