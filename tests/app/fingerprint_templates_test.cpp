// Fingerprint templates in their store file, and the four commands over it, on a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/fingerprint_templates.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;
using qv::app::FingerprintTemplate;
using qv::app::TemplateStore;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const std::string kRecord = R"({"id":"a","name":"n","created_at":"1"})";

TEST(TemplateStoreFile, WhatAStoredFileReadsAs) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"not JSON", "{oops", 0},
        {"not an object", "[1,2]", 0},
        {"no list", R"({"other":1})", 0},
        {"list null", R"({"list":null})", 0},
        {"list an object", R"({"list":{}})", 0},
        {"list a text", R"({"list":"x"})", 0},
        {"one record without created_at", R"({"list":[)" + kRecord + R"(,{"id":"b","name":"m"}]})", 0},
        {"one record with lang null", R"({"list":[)" + kRecord + R"(,{"id":"b","name":"m","created_at":"2","lang":null}]})", 0},
        {"a key twice", R"({"list":[{"id":"a","id":"b","name":"n","created_at":"1"}]})", 0},
        {"negative core count", R"({"list":[{"id":"a","name":"n","created_at":"1","hardware_concurrency":-1}]})", 0},
        {"fractional seed", R"({"list":[{"id":"a","name":"n","created_at":"1","fingerprint":1.5}]})", 0},
        {"custom arg without value", R"({"list":[{"id":"a","name":"n","created_at":"1","custom_args":[{"key":"k"}]}]})", 0},
        {"readable, extra key", R"({"list":[)" + kRecord + R"(,{"id":"b","name":"m","created_at":"2","x":1}]})", 2},
    };
    for (const auto& c : cases) {
        qv::test::TempDir dir;
        write_file(dir.path() / "fingerprint-templates.json", c.text);
        TemplateStore store(dir.path());
        auto list = qv::app::load_templates(store);
        ASSERT_TRUE(list.has_value()) << c.what;
        EXPECT_EQ(list->size(), c.count) << c.what;
    }
}

TEST(TemplateStoreFile, MissingKeysTakeTheirReadingDefaultsAndTheWriterWritesAllSixteen) {
    qv::test::TempDir dir;
    TemplateStore fresh(dir.path());
    EXPECT_EQ(qv::app::load_templates(fresh)->size(), 0u);
    write_file(dir.path() / "fingerprint-templates.json", R"({"list":[)" + kRecord + "]}");
    TemplateStore store(dir.path());
    auto list = qv::app::load_templates(store);
    ASSERT_EQ(list->size(), 1u);
    const FingerprintTemplate& t = (*list)[0];
    EXPECT_EQ(t.platform, "windows");
    EXPECT_EQ(t.brand, "Chrome");
    EXPECT_FALSE(t.disable_non_proxied_udp);
    EXPECT_FALSE(t.fingerprint.has_value());
    EXPECT_FALSE(t.hardware_concurrency.has_value());

    ASSERT_TRUE(qv::app::save_templates(store, *list).has_value());
    auto file = nlohmann::ordered_json::parse(read_file(dir.path() / "fingerprint-templates.json"));
    std::vector<std::string> keys;
    for (auto it = file["list"][0].begin(); it != file["list"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "fingerprint", "platform", "brand", "lang", "accept_lang",
                                              "timezone", "platform_version", "brand_version", "hardware_concurrency",
                                              "gpu_vendor", "gpu_renderer", "disable_non_proxied_udp", "custom_args",
                                              "created_at"}));
    EXPECT_TRUE(file["list"][0]["fingerprint"].is_null());
    EXPECT_TRUE(file["list"][0]["hardware_concurrency"].is_null());
}

TEST(TemplateStoreFile, AnUnreadableFileIsKeptAsBakBeforeTheFirstSave) {
    for (std::string old : {std::string(R"({"list":[{"id":"a","name":"n"}],"keep":true})"), std::string("\x01 not json")}) {
        qv::test::TempDir dir;
        const fs::path file = dir.path() / "fingerprint-templates.json";
        write_file(file, old);
        TemplateStore store(dir.path());
        ASSERT_EQ(qv::app::load_templates(store)->size(), 0u);
        FingerprintTemplate t;
        t.id = "new";
        t.name = "n";
        t.created_at = "2";
        ASSERT_TRUE(qv::app::save_templates(store, {t}).has_value());
        EXPECT_EQ(read_file(dir.path() / "fingerprint-templates.json.bak"), old);
        EXPECT_EQ(nlohmann::json::parse(read_file(file))["list"].size(), 1u);
        // The copy is of what could not be read; a later save leaves it alone.
        ASSERT_TRUE(qv::app::save_templates(store, {}).has_value());
        EXPECT_EQ(read_file(dir.path() / "fingerprint-templates.json.bak"), old);
    }
    qv::test::TempDir clean;
    write_file(clean.path() / "fingerprint-templates.json", R"({"list":[]})");
    TemplateStore store(clean.path());
    ASSERT_TRUE(qv::app::save_templates(store, {}).has_value());
    EXPECT_FALSE(fs::exists(clean.path() / "fingerprint-templates.json.bak"));
}

TEST(TemplateStoreFile, AFailedWriteKeepsTheStoredListAndNoFolderFailsToOpen) {
    qv::test::TempDir dir;
    // A folder in the file's place refuses every write, also for root.
    fs::create_directory(dir.path() / "fingerprint-templates.json");
    TemplateStore store(dir.path());
    FingerprintTemplate t;
    t.id = "x";
    t.name = "n";
    t.created_at = "1";
    auto saved = qv::app::save_templates(store, {t});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "目标是一个文件夹，指纹模板未保存");
    EXPECT_EQ(*qv::app::load_templates(store), std::vector<FingerprintTemplate>{})
        << "what was not saved is not listed";

    TemplateStore nowhere(std::nullopt);
    auto r = qv::app::load_templates(nowhere);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("打开指纹模板存储失败：")) << r.error().text();
}

class TemplateCommands : public ::testing::Test {
protected:
    TemplateCommands() : store_(dir_.path()), registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_fingerprint_template_commands(registry_, store_);
    }

    std::expected<nlohmann::json, std::string> call(const char* name, const std::string& args) {
        return qv::test::parsed(registry_.invoke(*qv::app::find_command(name), args, state_));
    }
    nlohmann::json created(const std::string& args) {
        auto r = call("create_fingerprint_template", args);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(nlohmann::json());
    }
    nlohmann::json file_list() {
        return nlohmann::json::parse(read_file(dir_.path() / "fingerprint-templates.json"))["list"];
    }

    qv::test::TempDir dir_;
    TemplateStore store_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

TEST_F(TemplateCommands, CreateTrimsTheNameFillsDefaultsAndStoresGivenValuesAsTheyAre) {
    EXPECT_EQ(call("get_fingerprint_templates", "{}"), nlohmann::json::array());
    auto t = created(R"({"name":"  美区 A \u3000","platform":"","lang":" en ","customArgs":[{"key":" --k","value":" v"}]})");
    EXPECT_EQ(t["name"], "美区 A");
    EXPECT_EQ(t["platform"], "");
    EXPECT_EQ(t["brand"], "Chrome");
    EXPECT_EQ(t["lang"], " en ");
    EXPECT_EQ(t["disable_non_proxied_udp"], true);
    EXPECT_TRUE(t["fingerprint"].is_null());
    EXPECT_EQ(t["custom_args"], nlohmann::json::parse(R"([{"key":" --k","value":" v"}])"));
    EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
    const auto at = t["created_at"].get<std::string>();
    EXPECT_EQ(at.size(), 13u);
    EXPECT_EQ(at.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(file_list()[0], t);
    auto listed = registry_.invoke(*qv::app::find_command("get_fingerprint_templates"), "{}", state_);
    ASSERT_TRUE(listed.has_value());
    const auto first = listed->parse_ordered()[0];
    EXPECT_EQ(first.begin().key(), "id");
    EXPECT_EQ((--first.end()).key(), "created_at");
    EXPECT_EQ(first.size(), 16u);

    const std::string before = read_file(dir_.path() / "fingerprint-templates.json");
    EXPECT_EQ(call("create_fingerprint_template", R"({"name":"  \t"})"),
              std::unexpected(std::string(R"("参数无效: 模板名称不能为空")")));
    EXPECT_EQ(call("update_fingerprint_template", nlohmann::json{{"id", t["id"]}, {"name", " "}}.dump()),
              std::unexpected(std::string(R"("参数无效: 模板名称不能为空")")));
    EXPECT_EQ(read_file(dir_.path() / "fingerprint-templates.json"), before);
}

TEST_F(TemplateCommands, UpdateReplacesEveryFieldInPlaceAndDeleteRemovesIt) {
    auto a = created(R"({"name":"a"})");
    auto b = created(R"({"name":"b","brand":"Edge","fingerprint":12345,"hardwareConcurrency":8})");
    auto c = created(R"({"name":"c"})");
    EXPECT_EQ(call("update_fingerprint_template", nlohmann::json{{"id", b["id"]}, {"name", "b2"}}.dump()),
              nlohmann::json(nullptr));
    auto list = *call("get_fingerprint_templates", "{}");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[2], c);
    EXPECT_EQ(list[1]["id"], b["id"]);
    EXPECT_EQ(list[1]["created_at"], b["created_at"]);
    EXPECT_EQ(list[1]["name"], "b2");
    EXPECT_EQ(list[1]["brand"], "Chrome");  // not given: reset, not kept
    EXPECT_TRUE(list[1]["fingerprint"].is_null());
    EXPECT_TRUE(list[1]["hardware_concurrency"].is_null());

    const std::string before = read_file(dir_.path() / "fingerprint-templates.json");
    for (const char* cmd : {"update_fingerprint_template", "delete_fingerprint_template"}) {
        EXPECT_EQ(call(cmd, R"({"id":"nope","name":"x"})"), std::unexpected(std::string(R"("指纹模板不存在")"))) << cmd;
    }
    EXPECT_EQ(read_file(dir_.path() / "fingerprint-templates.json"), before);

    for (const auto& t : {a, b, c}) {
        EXPECT_EQ(call("delete_fingerprint_template", nlohmann::json{{"id", t["id"]}}.dump()), nlohmann::json(nullptr));
    }
    EXPECT_EQ(file_list(), nlohmann::json::array());
}

TEST_F(TemplateCommands, ParallelCreatesAreAllStored) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([this, i] { created(nlohmann::json{{"name", "t" + std::to_string(i)}}.dump()); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(file_list().size(), 16u);
    EXPECT_EQ(call("get_fingerprint_templates", "{}")->size(), 16u);
}

}  // namespace
