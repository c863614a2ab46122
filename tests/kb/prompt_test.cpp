/*
 * Exercises the prompt template engine, the built-in templates and the template store, first
 * directly and then through the service's HTTP routes. render turns template text and a Value tree
 * into a string, or into a parse or execute error. The built-ins are plain texts rendered the same
 * way. Repo keeps templates in SQLite, seeds the built-ins and answers lookups by name and
 * platform. Each store test opens a fresh database in a temporary directory through Db, and the
 * route test drives a KbService that starts with the three seeded built-ins.
 */
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/test_paths.hpp"
#include "prompt/builtin.hpp"
#include "prompt/engine.hpp"
#include "prompt/store.hpp"

namespace {

using namespace qv::kb;
using prompt::Time;
using prompt::Value;
using namespace std::chrono;

// On failure it records the error text as a test failure and returns an empty string, so the
// comparison that follows also fails instead of dereferencing an error.
std::string render_ok(std::string_view text, const Value& data) {
    auto out = prompt::render(text, data);
    EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().text());
    return out ? *out : std::string();
}

// Builds a UTC Time from calendar fields plus an optional sub-second part. Callers change
// offset_seconds and zone afterwards to print other zones.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
    return Time::utc(sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s) + frac);
}

TEST(PromptEngine, PrintsFieldsConditionsAndLoops) {
    const Value data = Value::record({
        {"Content", "正文\n第二行"},
        {"Empty", ""},
        {"Zero", 0},
        {"Count", -42},
        {"Ratio", 0.55},
        {"Big", 1e6},
        {"Small", 0.0001},
        {"Off", false},
        {"On", true},
        {"None", Value()},
        {"NoTags", Value::list({})},
        {"Tags", Value::list({"a", "b"})},
        {"Braces", "{{.Content}}"},
        {"Items", Value::list({Value::record({{"Name", "x"}}), Value::record({{"Name", "y"}})})},
        {"Nested", Value::record({{"Name", "n"}})},
    });
    // In an if, an empty string, zero, false, null and an empty list are false, while a non-empty
    // string, a non-zero number, true, a non-empty list and a record are true. Large floats switch
    // to exponent form, so 1e6 prints as 1e+06. A list prints its items space-separated in
    // brackets. Braces inside a field's value print literally and are never parsed again. Ranging
    // over an empty list or null prints nothing.
    const struct {
        const char* text;
        const char* out;
    } cases[] = {
        {"plain\ntext {", "plain\ntext {"},
        {"[{{.Content}}]", "[正文\n第二行]"},
        {"{{ .Count }}|{{.Ratio}}|{{.Big}}|{{.Small}}|{{.On}}|{{.Off}}", "-42|0.55|1e+06|0.0001|true|false"},
        {"{{if .Empty}}E{{end}}{{if .Zero}}Z{{end}}{{if .Off}}F{{end}}{{if .None}}N{{end}}{{if .NoTags}}L{{end}}",
         ""},
        {"{{if .Content}}C{{end}}{{if .Count}}I{{end}}{{if .On}}T{{end}}{{if .Tags}}L{{end}}{{if .Nested}}R{{end}}",
         "CITLR"},
        {"{{range .Tags}}{{.}} {{end}}.", "a b ."},
        {"{{range .NoTags}}never{{end}}{{range .None}}never{{end}}.", "."},
        {"{{range .Items}}<{{.Name}}{{if .Name}}!{{end}}>{{end}}", "<x!><y!>"},
        {"{{.Tags}}", "[a b]"},
        {"{{.Braces}}", "{{.Content}}"},
        {"{{if .On}}{{if .Zero}}no{{end}}yes{{end}}", "yes"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_ok(c.text, data), c.out) << c.text;
}

TEST(PromptEngine, PrintsTimesWithFractionOffsetAndZone) {
    EXPECT_EQ(render_ok("{{.}}", at(2025, 3, 1, 8, 15, 30, milliseconds(500))), "2025-03-01 08:15:30.5 +0000 UTC");
    EXPECT_EQ(render_ok("{{.}}", at(2025, 3, 1, 8, 15, 30)), "2025-03-01 08:15:30 +0000 UTC");
    // The printed wall time is the UTC instant shifted by the offset, so 20:00 UTC on 31 December
    // at +0800 prints as 04:00 on 1 January. Trailing zeros of the fraction are dropped, and an
    // empty zone name is replaced by the offset.
    Time east = at(2025, 12, 31, 20, 0, 0, nanoseconds(123456789));
    east.offset_seconds = 8 * 3600;
    east.zone.clear();
    EXPECT_EQ(render_ok("{{.}}", east), "2026-01-01 04:00:00.123456789 +0800 +0800");
    // 12:00 UTC at -0530 prints as 06:30, followed by the set zone name.
    Time west = at(2025, 1, 1, 12, 0, 0);
    west.offset_seconds = -(5 * 3600 + 30 * 60);
    west.zone = "XST";
    EXPECT_EQ(render_ok("{{.}}", west), "2025-01-01 06:30:00 -0530 XST");
}

TEST(PromptEngine, RefusesWhatTheLanguageDoesNotHave) {
    const char* bad[] = {"{{.Content",     "{{if .A}}open",  "{{end}}",       "{{else}}",  "{{.A.B}}",
                         "{{printf \"x\"}}", "{{/* note */}}", "{{if}}{{end}}", "{{}}",      "{{range}}{{end}}",
                         "{{.9}}",         "{{- .A}}"};
    // Every form here fails at parsing, with text starting with the template name p. The forms are
    // unclosed actions, a stray end or else, chained fields, function calls, comments, keywords
    // without operands, empty actions, numeric field names and trim markers.
    for (const char* text : bad) {
        auto out = prompt::render(text, Value::record({{"A", "a"}}));
        ASSERT_FALSE(out) << text;
        EXPECT_TRUE(out.error().text().starts_with("parse: template: p:")) << out.error().text();
    }
    // A missing field fails the execution instead of printing nothing, also inside a false branch's sibling.
    auto missing = prompt::render("a{{if .A}}{{.Missing}}{{end}}", Value::record({{"A", "a"}}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("execute: ")) << missing.error().text();
    EXPECT_NE(missing.error().text().find("Missing"), std::string::npos);
    // Ranging over a string is an execution failure, not a loop over its characters.
    EXPECT_FALSE(prompt::render("{{range .A}}x{{end}}", Value::record({{"A", "text"}})));
    // An empty A makes the if false, so the missing field inside is never evaluated and rendering
    // succeeds.
    EXPECT_TRUE(prompt::render("{{if .A}}{{.Missing}}{{end}}", Value::record({{"A", ""}})));
}

// A keyword ends where the template language ends it: at any white space, line breaks included, or
// at the operand's dot. Such templates are saved and render as their spaced forms do.
TEST(PromptEngine, KeywordsEndAtLineBreaksAndAtTheDot) {
    const Value data = Value::record({{"X", "x"}, {"Off", ""}, {"L", Value::list({"a", "b"})}});
    const struct {
        const char* text;
        const char* out;
    } cases[] = {
        {"{{if.X}}yes{{end}}", "yes"},
        {"{{if.Off}}no{{end}}.", "."},
        {"{{if\n.X}}yes{{end}}", "yes"},
        {"{{if\r.X}}yes{{end}}", "yes"},
        {"{{if\r\n.X}}yes{{end}}", "yes"},
        {"{{range.L}}{{.}};{{end}}", "a;b;"},
        {"{{range\n.L}}{{.}};{{end}}", "a;b;"},
        {"{{range\r.L}}{{.}};{{end}}", "a;b;"},
        {"{{ if .X }}yes{{ end }}", "yes"},
    };
    // Each compact form must parse on its own under the name check and render exactly like the
    // spaced form.
    for (const auto& c : cases) {
        EXPECT_TRUE(prompt::Template::parse("check", c.text)) << c.text;
        EXPECT_EQ(render_ok(c.text, data), c.out) << c.text;
    }
    // Words that only begin with a keyword stay unknown actions.
    for (const char* text : {"{{ifX}}{{end}}", "{{rangeL}}{{end}}", "{{if-.X}}{{end}}", "{{if\v.X}}{{end}}"}) {
        EXPECT_FALSE(prompt::Template::parse("check", text)) << text;
    }
}

// Throws when no built-in has the name, which fails the calling test.
const prompt::Builtin& builtin(std::string_view name) {
    for (const auto& b : prompt::builtins()) {
        if (b.name == name) return b;
    }
    throw std::runtime_error("no built-in " + std::string(name));
}

// Every field assist reads is present but empty, so only Task, the optional Action and the
// materials change its output.
Value assist_data(Value::List materials = {}, std::string action = "") {
    return Value::record({{"Task", "outline"},
                          {"Action", std::move(action)},
                          {"Title", ""},
                          {"Content", ""},
                          {"Context", ""},
                          {"Goal", ""},
                          {"Tone", ""},
                          {"Materials", Value::list(std::move(materials))}});
}

// PublishedAt is a Value so that a test can pass either a Time or null.
Value material(std::string title, Value published, Value::List tags) {
    return Value::record({{"ChunkID", "c1"},
                          {"Title", std::move(title)},
                          {"Content", "素材正文"},
                          {"Distance", 0.25},
                          {"SourceURL", "https://example.com/a"},
                          {"PublishedAt", std::move(published)},
                          {"Tags", Value::list(std::move(tags))}});
}

TEST(PromptBuiltins, TitleAndSummaryAsStoredAndAssistLaidOutByField) {
    // Sizes in bytes of the UTF-8 texts pin the stored title and summary exactly, so any edit to
    // them shows up here.
    EXPECT_EQ(builtin("title").text.size(), 116u);
    EXPECT_EQ(builtin("summary").text.size(), 100u);
    EXPECT_EQ(render_ok(builtin("title").text, Value::record({{"Content", "文章"}})),
              "请为以下文章生成 3 个吸引点击且不夸张的标题，每行一个，按吸引力降序：\n\n文章");
    // The title template needs Content, and no other field stands in for it.
    auto no_content = prompt::render(builtin("title").text, Value::record({{"Text", "x"}}));
    ASSERT_FALSE(no_content);
    EXPECT_TRUE(no_content.error().text().starts_with("execute: "));

    // With an empty Action and no materials, assist leaves out the action and materials sections.
    // It still carries the task and the output instructions, including the issues JSON shape. It
    // ends without a newline and opens with a plain line before any bracketed heading.
    const std::string bare = render_ok(builtin("assist").text, assist_data());
    EXPECT_NE(bare.find("\n\n【任务】\noutline\n"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("【操作】"), std::string::npos);
    EXPECT_EQ(bare.find("【知识库素材】"), std::string::npos);
    EXPECT_NE(bare.find("\n\n请根据任务直接输出结果：\n- outline："), std::string::npos);
    EXPECT_NE(bare.find("{\"issues\":[...]}"), std::string::npos);
    EXPECT_NE(bare.back(), '\n');
    EXPECT_EQ(bare.substr(0, bare.find('\n')).find("【"), std::string::npos) << "one opening line first";

    // The first material prints its title, link, time and tags, with a space after each tag. The
    // second has no title, time or tags, so it prints only its heading and link. Each material
    // ends with a --- line.
    const std::string with = render_ok(
        builtin("assist").text,
        assist_data({material("标题甲", at(2025, 3, 1, 8, 0, 0), {"t1", "t2"}), material("", Value(), {})}, "找选题"));
    EXPECT_NE(with.find("【操作】\n找选题\n"), std::string::npos);
    EXPECT_NE(with.find("【知识库素材】\n素材《标题甲》：\n来源链接：https://example.com/a\n"
                        "发布时间：2025-03-01 08:00:00 +0000 UTC\n标签：t1 t2 \n\n素材正文\n---\n"
                        "素材：\n来源链接：https://example.com/a\n\n素材正文\n---\n\n请根据任务"),
              std::string::npos)
        << with;
}

// Members are built in declaration order: the directory exists before the pool opens kb.db in it,
// and the pool exists before repo takes it. Destruction runs in reverse, so the pool closes before
// the directory goes.
struct Db {
    qv::test::TempDir dir;
    std::shared_ptr<db::Pool> pool;
    prompt::Repo repo;
    Db() : pool(open_pool(dir)), repo(pool) {}
    static std::shared_ptr<db::Pool> open_pool(const qv::test::TempDir& d) {
        EXPECT_TRUE(db::register_vec0());
        auto p = db::open(d.path() / "kb.db");
        // Throwing stops the test before it runs against a database that failed to open.
        if (!p) throw std::runtime_error(p.error().text());
        return *p;
    }
    // Counts rows with plain SQL, bypassing the repository, to see what was really stored.
    long long count() {
        auto conn = pool->acquire();
        SQLite::Statement q(*conn, "SELECT COUNT(*) FROM prompt_templates");
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
};

TEST(PromptStore, SeedsBuiltinsOnceAndPutsADeletedOneBack) {
    Db db;
    ASSERT_TRUE(db.repo.ensure_builtin());
    // A second seeding adds nothing. The list comes back ordered by name, and each built-in has a
    // tpl_ id and an empty platform.
    ASSERT_TRUE(db.repo.ensure_builtin());
    auto all = db.repo.list();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].name, "assist");
    EXPECT_EQ((*all)[1].name, "summary");
    EXPECT_EQ((*all)[2].name, "title");
    for (const auto& t : *all) {
        EXPECT_TRUE(t.id.starts_with("tpl_"));
        EXPECT_EQ(t.platform, "");
    }

    const auto title = db.repo.find_latest_by_name("title", "");
    ASSERT_TRUE(title);
    // After removal the built-in is gone for every lookup, and a second remove reports not found.
    // Seeding then restores exactly that one row.
    ASSERT_TRUE(db.repo.remove(title->id));
    EXPECT_TRUE(db.repo.find_latest_by_name("title", "").error().is(prompt::kTemplateNotFound));
    EXPECT_TRUE(db.repo.remove(title->id).error().is(prompt::kTemplateNotFound));
    EXPECT_TRUE(db.repo.get(title->id).error().is(prompt::kTemplateNotFound));
    ASSERT_TRUE(db.repo.ensure_builtin());
    EXPECT_EQ(db.count(), 3);

    // A row written by hand with NULL platform counts as the built-in's.
    {
        auto conn = db.pool->acquire();
        conn->exec("DELETE FROM prompt_templates WHERE name = 'summary'");
        conn->exec("INSERT INTO prompt_templates (id, name, platform, template, created_at) "
                   "VALUES ('tpl_old', 'summary', NULL, 'old {{.Content}}', '2020-01-01T00:00:00.000000Z')");
    }
    // Seeding adds no second summary, and NULL reads back as an empty platform.
    ASSERT_TRUE(db.repo.ensure_builtin());
    EXPECT_EQ(db.count(), 3);
    EXPECT_EQ(db.repo.get("tpl_old")->platform, "");
}

TEST(PromptStore, NewestOfNameAndPlatformIsInForce) {
    Db db;
    ASSERT_TRUE(db.repo.ensure_builtin());
    // A template under another platform does not replace the built-in for the empty platform.
    auto other_platform = db.repo.create("title", "wechat", "W {{.Content}}");
    ASSERT_TRUE(other_platform);
    EXPECT_EQ(db.repo.find_latest_by_name("title", "")->template_text, builtin("title").text);
    // A newer row with the same name and platform takes effect, and removing it brings back the
    // built-in beneath.
    auto mine = db.repo.create("title", "", " mine {{.Content}} ");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->template_text, " mine {{.Content}} ") << "stored untrimmed";
    EXPECT_EQ(db.repo.find_latest_by_name("title", "")->id, mine->id);
    EXPECT_EQ(db.repo.find_latest_by_name("title", "wechat")->id, other_platform->id);
    ASSERT_TRUE(db.repo.remove(mine->id));
    EXPECT_EQ(db.repo.find_latest_by_name("title", "")->template_text, builtin("title").text);
}

TEST(PromptStore, CreateChecksBlanksAndSyntaxAndStoresNothingThen) {
    Db db;
    const struct {
        const char* name;
        const char* text;
        const char* error_start;
    } cases[] = {
        {" ", "x", "name and template are required"},
        {"n", "\u3000\n", "name and template are required"},
        {"n", "{{if .A}}never closed", "template syntax: template: check:1:"},
        {"n", "{{.A}", "template syntax: "},
    };
    // The blank check trims more than ASCII space, so an ideographic space plus a newline counts
    // as empty. Syntax is parsed under the name check, and a failing create leaves no row behind.
    for (const auto& c : cases) {
        auto r = db.repo.create(c.name, "", c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
    }
    EXPECT_EQ(db.count(), 0);
}

TEST(PromptRoutes, CreateListGetAndDeleteThroughTheService) {
    qv::test::KbService kb;  // no master key: these routes do not wait for it
    // A fresh service holds only the three seeded built-ins.
    nlohmann::json list = kb.data("GET", "/api/v1/prompts");
    ASSERT_EQ(list.size(), 3u);

    // A missing name or a non-string template is a request error, 400. Blank values and syntax
    // errors come back from the store as 500 with its message.
    EXPECT_EQ(kb.call("POST", "/api/v1/prompts", {{"template", "x"}})["code"], 400);
    EXPECT_EQ(kb.call("POST", "/api/v1/prompts", {{"name", "n"}, {"template", 5}})["code"], 400);
    nlohmann::json blank = kb.call("POST", "/api/v1/prompts", {{"name", " "}, {"template", "x"}});
    EXPECT_EQ(blank["code"], 500);
    EXPECT_EQ(blank["msg"], "name and template are required");
    nlohmann::json syntax = kb.call("POST", "/api/v1/prompts", {{"name", "n"}, {"template", "{{range .A}}"}});
    EXPECT_EQ(syntax["code"], 500);
    EXPECT_TRUE(syntax["msg"].get<std::string>().starts_with("template syntax: ")) << syntax.dump();

    // The response is parsed as ordered_json to keep its field order. The upper-case NAME key is
    // still read as the name.
    const auto created = nlohmann::ordered_json::parse(kb.call_text(
        "POST", "/api/v1/prompts", {{"NAME", "mine"}, {"platform", "p"}, {"template", "{{.Content}}"}}))["data"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : created.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "platform", "template", "created_at"}));
    EXPECT_EQ(created["name"], "mine");
    const std::string id = created["id"];
    // Re-parsing the created object as plain json sorts its keys, so this compares content rather
    // than order.
    EXPECT_EQ(kb.data("GET", "/api/v1/prompts/" + id).dump(), nlohmann::json::parse(created.dump()).dump());
    // Delete answers with null data, after which both get and delete report the id as unknown.
    EXPECT_TRUE(kb.data("DELETE", "/api/v1/prompts/" + id).is_null());
    EXPECT_EQ(kb.call("GET", "/api/v1/prompts/" + id)["code"], 404);
    EXPECT_EQ(kb.call("DELETE", "/api/v1/prompts/" + id)["code"], 404);

    // With every template gone, the built-ins included, the list data is null rather than an empty
    // array.
    for (const auto& t : list) kb.data("DELETE", "/api/v1/prompts/" + t["id"].get<std::string>());
    EXPECT_TRUE(kb.data("GET", "/api/v1/prompts").is_null());
}

}  // namespace
