// The content library's records, the editor's records and the image-hosting settings: how the
// daemon's replies read, how the interface's records and the bodies are written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.hpp"
#include "models/article.hpp"
#include "models/editor.hpp"
#include "models/image_hosting.hpp"

namespace {

using namespace qv::app;

// Reads the text as T and writes the result straight back, so a test can compare the normalised
// JSON as one string. On a refusal it returns "ERR " followed by the reader's message, so callers
// can spot refusals with a prefix check.
template <class T>
std::string reads_as(const std::string& text) {
    auto r = qv::json::read<T>(text);
    return r ? qv::json::write(*r) : "ERR " + r.error().message;
}

// True when reading the text as T fails. Only failure counts here; the error message is not looked
// at.
template <class T>
bool refused(const std::string& text) {
    return !qv::json::read<T>(text).has_value();
}

TEST(ArticleRecords, ListDataReadingRules) {
    struct Case {
        const char* text;
        const char* pager;  // the pager as read, written back ("null" for none); nullptr: refused
    };
    const Case cases[] = {
        {"{}", "null"},
        {R"({"list":null})", nullptr},
        {R"({"list":[],"pager":{}})", R"({"total":0,"size":0,"current":0})"},
        {R"({"list":[],"pager":{"total":null}})", nullptr},
        {R"({"list":[],"pager":{"total":-1}})", nullptr},
        {R"({"list":[],"pager":{"total":2.5}})", nullptr},
        {R"({"pager":null})", "null"},
        {R"({"list":[{"id":"12"}]})", nullptr},
        {R"({"list":[{"id":12},null]})", nullptr},
        {R"({"list":[{"id":12,"title":"a","title":"b"}]})", nullptr},
        {R"({"list":[{"id":12,"publish_data":{"files":["a",null]}}]})", nullptr},
        {R"({"list":[{"id":12,"publish_data":{"autoThumb":"true"}}]})", nullptr},
        // Array forms: list and pager figures take their defaults, an item's fields do not.
        {"[]", nullptr},  // the pager has no default in the array form
        {"[[],null]", "null"},
        {R"([[],[5]])", R"({"total":5,"size":0,"current":0})"},
        {R"([[[1]]])", nullptr},
    };
    // Refused cases stop after the has_value check. Accepted ones must also leave the list empty,
    // so every accepted row in the table carries no item. The pager is compared in written form:
    // "[[],[5]]" reads the positional pager [5] as total 5, with size and current taking 0.
    for (const Case& c : cases) {
        auto r = qv::json::read<ArticleListData>(c.text);
        if (c.pager == nullptr) {
            EXPECT_FALSE(r.has_value()) << c.text;
            continue;
        }
        // ASSERT rather than EXPECT, because the next two lines dereference r and a failed read
        // must end the case first.
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        EXPECT_TRUE(r->list.empty()) << c.text;
        EXPECT_EQ(r->pager ? qv::json::write(*r->pager) : "null", c.pager) << c.text;
    }
}

// A nested failure names the innermost record that failed. A publish_data of 7 reports
// PublishDataRaw, and a null list element reports ArticleRaw. A pager given as four numbers is
// refused as well, but only the refusal is checked.
TEST(ArticleRecords, ParseErrorsNameTheRecord) {
    auto bad = qv::json::read<ArticleListData>(R"({"list":[{"publish_data":7}]})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("struct PublishDataRaw"), std::string::npos) << bad.error().message;
    bad = qv::json::read<ArticleListData>(R"({"list":[{"id":12},null]})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("struct ArticleRaw"), std::string::npos) << bad.error().message;
    bad = qv::json::read<ArticleListData>(R"({"pager":[1,2,3,4]})");
    ASSERT_FALSE(bad.has_value());
}

// The unknown key "zzz" is skipped, a null publish_data reads as none, and an empty title stays ""
// rather than none. In PublishDataRaw the snake_case auto_thumb is ignored, and a thumb list
// holding one empty string is kept as it is.
TEST(ArticleRecords, ItemKeysAndEmptyTextsAreKeptExactly) {
    auto item = qv::json::read<ArticleRaw>(
        R"({"id":12,"publish_data":null,"zzz":[1,2],"title":"","cover":"","publish_type":2})");
    ASSERT_TRUE(item.has_value()) << item.error().message;
    EXPECT_FALSE(item->publish_data.has_value());
    EXPECT_EQ(item->title, std::optional<std::string>(""));
    auto flags = qv::json::read<PublishDataRaw>(R"({"auto_thumb":true,"thumb":[""]})");
    ASSERT_TRUE(flags.has_value());
    EXPECT_FALSE(flags->auto_thumb.has_value());  // only the camelCase key counts
    EXPECT_EQ(flags->thumb, std::optional<std::vector<std::string>>(std::vector<std::string>{""}));
}

// In these cases a non-empty cover wins, even a single space, and an empty cover falls back to
// thumb's first entry. Type 3 gives none even with files, while type 2 takes the first file. Type
// 1 with autoThumb yields the second markdown image target with its padding spaces trimmed, and
// none when there is no markdown. Type 1 without autoThumb, and an item with no type, take the
// first file; empty lists give none.
TEST(ArticleRecords, CoverRules) {
    struct Case {
        const char* item;
        const char* cover;  // nullptr: none
    };
    // md is a JSON fragment spliced into both type-1 items, so the auto and manual cases differ
    // only in the autoThumb flag.
    const char* md = R"("markdown":"![a](https://x/1.png) ![b](  /home/u/.Quorvane/editor-assets/2.png ) ")";
    const std::string kind1_auto = std::string(R"({"publish_type":1,"publish_data":{"autoThumb":true,"files":["f.png"],)") + md + "}}";
    const std::string kind1_manual = std::string(R"({"publish_type":1,"publish_data":{"files":["f.png"],)") + md + "}}";
    const Case cases[] = {
        {R"({"cover":"","publish_data":{"thumb":["t.png"],"files":["f.png"]}})", "t.png"},
        {R"({"cover":" ","publish_data":{"thumb":["t.png"]}})", " "},
        {R"({"publish_type":3,"publish_data":{"files":["v.mp4"]}})", nullptr},
        {R"({"publish_type":2,"publish_data":{"files":["v.mp4"]}})", "v.mp4"},
        {kind1_auto.c_str(), "/home/u/.Quorvane/editor-assets/2.png"},
        {kind1_manual.c_str(), "f.png"},
        {R"({"publish_type":1,"publish_data":{"autoThumb":true,"files":["f.png"]}})", nullptr},
        {R"({"publish_data":{"files":["f.png"]}})", "f.png"},
        {R"({"publish_type":9,"publish_data":{"files":[],"thumb":[]}})", nullptr},
        {R"({"cover":"c.png"})", "c.png"},
        {R"({"publish_type":2})", nullptr},
    };
    for (const Case& c : cases) {
        auto raw = qv::json::read<ArticleRaw>(c.item);
        ASSERT_TRUE(raw.has_value()) << c.item << ": " << raw.error().message;
        // Every item in the table must read, so the ASSERT above guards the dereference; the cover
        // is taken from the row that Article::from builds.
        const auto cover = Article::from(*raw).cover;
        if (c.cover == nullptr) {
            EXPECT_FALSE(cover.has_value()) << c.item << " -> " << cover.value_or("");
        } else {
            EXPECT_EQ(cover, std::optional<std::string>(c.cover)) << c.item;
        }
    }
}

// The row's title comes from publish_data, so its empty title "" overrides "own", while desc stays
// "own d" because publish_data has none; cover is the first file, "a". The detail keeps only
// title, desc, files, thumb and markdown from publish_data and writes absent ones as null. It
// drops content and the flags. Default records write every key, as null, in a fixed order.
TEST(ArticleRecords, ListRowAndDetailAreWrittenWithEveryKeyInOrder) {
    auto raw = qv::json::read<ArticleRaw>(
        R"({"id":5,"title":"own","desc":"own d","created_at":"c","updated_at":"u","pub_hash":"h","status":1,)"
        R"("publish_status":0,"publish_type":1,"publish_data":{"title":"","files":["a"],"content":"<p>",)"
        R"("markdown":"# m","autoThumb":false,"syncDraft":true,"headless":true}})");
    ASSERT_TRUE(raw.has_value()) << raw.error().message;
    EXPECT_EQ(qv::json::write(Article::from(*raw)),
              R"({"id":5,"title":"","desc":"own d","cover":"a","status":1,"publish_status":0,"publish_type":1,)"
              R"("created_at":"c","updated_at":"u"})");
    EXPECT_EQ(qv::json::write(ArticleDetail::from(*raw)),
              R"({"id":5,"publish_type":1,"status":1,"publish_data":{"title":"","desc":null,"files":["a"],)"
              R"("thumb":null,"markdown":"# m"}})");
    EXPECT_EQ(qv::json::write(ArticleDetail::from(ArticleRaw{.id = 3})),
              R"({"id":3,"publish_type":null,"status":null,"publish_data":null})");
    EXPECT_EQ(qv::json::write(Article::from(ArticleRaw{})),
              R"({"id":null,"title":null,"desc":null,"cover":null,"status":null,"publish_status":null,)"
              R"("publish_type":null,"created_at":null,"updated_at":null})");
}

// The response takes total from the daemon's pager but page and page_size from the request, so
// current 2 and size 10 give way to 1 and 15. The substring after the first "]," skips the written
// list items. With an empty page object, page 1 and page_size 20 are written, and empty data gives
// total 0.
TEST(ArticleRecords, ListResponseRepeatsTheRequestedPage) {
    auto data = qv::json::read<ArticleListData>(R"({"list":[{"id":1},{"id":2}],"pager":{"total":57,"size":10,"current":2}})");
    ASSERT_TRUE(data.has_value());
    auto params = qv::json::read<ArticleListParams>(R"({"page":{"current":1,"size":15}})");
    ASSERT_TRUE(params.has_value());
    const std::string out = qv::json::write(ArticleListResponse::from(*data, *params));
    EXPECT_EQ(out.substr(out.find("],") + 1), R"(,"total":57,"page":1,"page_size":15})");
    auto empty_page = qv::json::read<ArticleListParams>(R"({"page":{}})");
    ASSERT_TRUE(empty_page.has_value());
    EXPECT_EQ(qv::json::write(ArticleListResponse::from(ArticleListData{}, *empty_page)),
              R"({"list":[],"total":0,"page":1,"page_size":20})");
}

// Refused: a missing or null page, a type of 300, a fractional status, and a negative current.
// Accepted: a null current, a null type, a status of -2, and unknown keys.
TEST(ArticleRecords, ListParamsRefuseWhatTheArgumentMayNotHold) {
    for (const char* bad : {R"({})", R"({"page":null})", R"({"page":{},"type":300})", R"({"page":{},"status":1.5})",
                            R"({"page":{"current":-1}})"}) {
        EXPECT_TRUE(refused<ArticleListParams>(bad)) << bad;
    }
    auto ok = qv::json::read<ArticleListParams>(R"({"page":{"current":null},"type":null,"status":-2,"x":1})");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->status, -2);
}

// Each body has its own key spellings. PrepareSaveBody writes tempId only when set, and SaveBody
// writes tempID even for -1. Unset fields are written as "", [] or false. UpdateBody puts thumb
// before autoThumb, and SaveBody the reverse. debug_string uses the snake_case field names and
// escapes the embedded quote.
TEST(ArticleRecords, BodiesSpellTheirKeysAsTheDaemonReadsThem) {
    EXPECT_EQ(qv::json::write(PrepareSaveBody{.title = "t", .desc = "", .files = {}, .content = "<p>", .markdown = "m"}),
              R"({"title":"t","desc":"","files":[],"content":"<p>","markdown":"m"})");
    EXPECT_EQ(qv::json::write(PrepareSaveBody{.temp_id = 7, .title = "t"}),
              R"({"tempId":7,"title":"t","desc":"","files":[],"content":"","markdown":""})");
    EXPECT_EQ(qv::json::write(SaveBody{.temp_id = -1, .title = "t", .files = {"a"}, .auto_thumb = true}),
              R"({"tempID":-1,"title":"t","desc":"","files":["a"],"autoThumb":true,"thumb":[]})");
    EXPECT_EQ(qv::json::write(UpdateBody{.title = "t", .thumb = {"c.png"}}),
              R"({"title":"t","desc":"","files":[],"thumb":["c.png"],"autoThumb":false,"syncDraft":false,)"
              R"("headless":false})");
    EXPECT_EQ(debug_string(SaveBody{.temp_id = 4, .title = "a\"b", .files = {"x"}, .thumb = {}}),
              R"(SaveBody { temp_id: 4, title: "a\"b", desc: "", files: ["x"], auto_thumb: false, thumb: [] })");
}

// Missing custom_css defaults to "", but null or a number is refused; missing ids are written as
// null. The array form [1,null] is positional, giving id 1 and user_id null. PandocOutputAck
// accepts an empty object or an empty array with path absent, but refuses a duplicate path. Bodies
// keep their strings verbatim, spaces included.
TEST(EditorRecords, StyleAndConverterReplies) {
    EXPECT_EQ(reads_as<EditorStyleConfig>("{}"), R"({"id":null,"user_id":null,"custom_css":""})");
    EXPECT_EQ(reads_as<EditorStyleConfig>(R"({"id":7,"custom_css":"p{}"})"), R"({"id":7,"user_id":null,"custom_css":"p{}"})");
    EXPECT_EQ(reads_as<EditorStyleConfig>(R"([1,null])"), R"({"id":1,"user_id":null,"custom_css":""})");
    EXPECT_TRUE(refused<EditorStyleConfig>(R"({"custom_css":null})"));
    EXPECT_TRUE(refused<EditorStyleConfig>(R"({"custom_css":3})"));
    EXPECT_EQ(qv::json::write(SaveEditorStyleBody{""}), R"({"custom_css":""})");

    auto ack = qv::json::read<PandocOutputAck>("{}");
    ASSERT_TRUE(ack.has_value());
    EXPECT_FALSE(ack->path.has_value());
    EXPECT_TRUE(qv::json::read<PandocOutputAck>("[]").has_value());
    EXPECT_TRUE(refused<PandocOutputAck>(R"({"path":"a","path":"b"})"));
    EXPECT_EQ(qv::json::write(PandocOutputBody{" md ", "/o.docx"}), R"({"markdown":" md ","output":"/o.docx"})");
}

// The exact default record: every provider section present, with empty strings, false flags,
// branch "main" and the default picgo base_url, and no credential or clear_credentials key.
const std::string kDefaultHosting =
    R"({"enabled":false,"provider":"github",)"
    R"("github":{"owner":"","repo":"","branch":"main","path_prefix":"","custom_domain":"","use_jsdelivr":false,)"
    R"("token_configured":false},)"
    R"("s3":{"endpoint":"","region":"","bucket":"","path_prefix":"","custom_domain":"","force_path_style":false,)"
    R"("access_key_configured":false,"secret_configured":false},)"
    R"("smms":{"token_configured":false},"picgo":{"base_url":"http://127.0.0.1:36677"}})";

// A default-constructed config, "{}" and "[]" must all produce this exact text, so reordering keys
// or changing any default breaks the test.
TEST(ImageHostingRecords, DefaultRecordByteForByte) {
    EXPECT_EQ(qv::json::write(ImageHostingConfig{}), kDefaultHosting);
    EXPECT_EQ(reads_as<ImageHostingConfig>("{}"), kDefaultHosting);
    EXPECT_EQ(reads_as<ImageHostingConfig>("[]"), kDefaultHosting);
}

// Partial sections fill their other fields from defaults, and an explicit empty branch stays ""
// rather than "main". A given token, even "", is written before token_configured, while a null
// token is dropped. S3 credentials come out in a fixed order whatever the input order.
// clear_credentials is written last, whatever its value. An unknown provider reads without
// complaint. A null for a declared field, a duplicate key and this eight-element array are
// refused.
TEST(ImageHostingRecords, ReadingAndForwardingRules) {
    struct Case {
        const char* in;
        const char* contains;  // a piece the normalised record must hold; nullptr: refused
    };
    const Case cases[] = {
        {R"({"provider":"s3","s3":{"bucket":"b"}})", R"("provider":"s3","github":{"owner":"","repo":"","branch":"main")"},
        {R"({"provider":"s3","s3":{"bucket":"b"}})", R"("bucket":"b","path_prefix":"")"},
        {R"({"github":{"branch":""}})", R"("branch":"")"},
        {R"({"github":{"token":""}})", R"("use_jsdelivr":false,"token":"","token_configured":false)"},
        {R"({"github":{"token":null}})", R"("use_jsdelivr":false,"token_configured":false)"},
        {R"({"s3":{"session_token":"st","access_key_id":"ak"}})",
         R"("force_path_style":false,"access_key_id":"ak","session_token":"st","access_key_configured")"},
        {R"({"clear_credentials":false})", R"("picgo":{"base_url":"http://127.0.0.1:36677"},"clear_credentials":false})"},
        {R"({"clear_credentials":true,"zzz":1})", R"(,"clear_credentials":true})"},
        {R"({"provider":"weird"})", R"("provider":"weird")"},
        {R"({"enabled":null})", nullptr},
        {R"({"provider":null})", nullptr},
        {R"({"github":{"owner":null}})", nullptr},
        {R"({"picgo":null})", nullptr},
        {R"({"enabled":true,"enabled":false})", nullptr},
        {R"([false,"github",{},{},{},{},null,1])", nullptr},
    };
    for (const Case& c : cases) {
        const std::string got = reads_as<ImageHostingConfig>(c.in);
        if (c.contains == nullptr) {
            EXPECT_TRUE(got.starts_with("ERR ")) << c.in << " -> " << got;
        } else {
            EXPECT_NE(got.find(c.contains), std::string::npos) << c.in << " -> " << got;
        }
    }
    // A null clear_credentials reads like an absent one and leaves the default text, unlike nulls
    // for the other declared fields.
    EXPECT_EQ(reads_as<ImageHostingConfig>(R"({"clear_credentials":null})"), kDefaultHosting);
    // A non-object s3 section is refused, and the message names S3ImageHostingConfig.
    auto nested = qv::json::read<ImageHostingConfig>(R"({"s3":7})");
    ASSERT_FALSE(nested.has_value());
    EXPECT_NE(nested.error().message.find("struct S3ImageHostingConfig"), std::string::npos) << nested.error().message;
}

// without_credentials drops the token, access key id, secret key and session token but keeps each
// stored *_configured flag. Searching for the quoted "token" avoids matching token_configured.
TEST(ImageHostingRecords, RepliesToTheInterfaceCarryNoCredential) {
    auto stored = qv::json::read<ImageHostingConfig>(
        R"({"github":{"token":"ghp","token_configured":true},"s3":{"access_key_id":"a","secret_access_key":"s",)"
        R"("session_token":"t","secret_configured":true},"smms":{"token":"m","token_configured":true}})");
    ASSERT_TRUE(stored.has_value());
    const std::string out = qv::json::write(stored->without_credentials());
    for (const char* key : {"\"token\"", "access_key_id", "secret_access_key", "session_token"}) {
        EXPECT_EQ(out.find(key), std::string::npos) << key << " in " << out;
    }
    EXPECT_NE(out.find(R"("smms":{"token_configured":true})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("secret_configured":true)"), std::string::npos) << out;
}

// validate_config compares provider names case-sensitively and does not trim, so mixed case,
// padding and "" all fail with the same pinned message.
TEST(ImageHostingRecords, ValidateConfigAcceptsOnlyTheFourNames) {
    for (const char* ok : {"github", "s3", "smms", "picgo"}) {
        ImageHostingConfig c;
        c.provider = ok;
        EXPECT_TRUE(validate_config(c).has_value()) << ok;
    }
    for (const char* bad : {"GitHub", "S3", " github", "", "picgo "}) {
        ImageHostingConfig c;
        c.provider = bad;
        auto r = validate_config(c);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().display(), "参数无效: 图床类型无效，必须为 github、s3、smms 或 picgo");
    }
    // An empty bucket and no credentials do not fail validation while the config is switched off.
    ImageHostingConfig off;
    off.provider = "s3";  // empty bucket, no credentials, switched off: still valid
    EXPECT_TRUE(validate_config(off).has_value());
    // ImageHostingTestResult gives url no default: "{}" is refused, and the message mentions url.
    auto test_result = qv::json::read<ImageHostingTestResult>("{}");
    ASSERT_FALSE(test_result.has_value());
    EXPECT_NE(test_result.error().message.find("url"), std::string::npos);
}

}  // namespace
