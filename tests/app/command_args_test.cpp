/*
 * Checks how take_args reads a command row's arguments from JSON text. Either an Args comes back
 * with typed accessors (get, optional, raw, json, path), or an ArgError naming key, command and
 * reason. Rows are checked in table order and stop at the first failure. Record arguments are
 * checked field by field only when a RecordChecks set holds that record. The CommandRegistry tests
 * show that every row starts as a placeholder, that set replaces a body, and that invoke returns
 * either the body's JSON or a JSON-encoded error string, also for refused arguments and misused
 * accessors.
 */
#include "commands/args.hpp"
#include "commands/registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using qv::app::AppError;
using qv::app::AppState;
using qv::app::ArgError;
using qv::app::Args;
using qv::app::CommandRegistry;
using qv::app::find_command;
using qv::app::RecordChecks;

// Throws logic_error on an unknown command name so a mistyped name fails the test, rather than
// dereferencing a null row.
std::expected<Args, ArgError> take(std::string_view command, std::string_view args_json,
                                   const RecordChecks* records = nullptr) {
    const auto* c = find_command(command);
    if (c == nullptr) throw std::logic_error("no command " + std::string(command));
    return qv::app::take_args(*c, args_json, records);
}

// A record with one required field, registered under the name the settings row uses.
struct TestInput {
    bool flag = false;
    std::optional<std::string> note;
};

}  // namespace

// Registers TestInput under the record name the update_settings row's input argument expects (as
// the "expected struct UpdateSettingsInput" reason shows), with flag required and note optional.
template <>
struct qv::json::Record<TestInput> {
    static constexpr std::string_view name = "UpdateSettingsInput";
    static inline const auto fields = std::tuple{
        required("flag", &TestInput::flag),
        optional("note", &TestInput::note),
    };
};

namespace {

// One refused case: the expected key, command and reason, compared as a whole ArgError.
struct Refused {
    std::string_view label;
    std::string_view command;
    std::string_view args;
    std::string_view key;
    std::string_view reason;
};

// Width limits are exact: 2^64, 2^32 (4294967296), 2^16 (65536), 2^8 (256) and -2^31-1
// (-2147483649) each fall just outside u64, u32, u16, u8 and i32. Keys are case-sensitive, a
// repeated key is refused, and a non-object argument text has no keys. For update_proxy, pid then
// scheme are read in row order, so a bad port is never reached and a duplicate scheme is never
// reported while pid is missing.
TEST(CommandArgs, RefusedArgumentsCarryKeyCommandAndReason) {
    const Refused cases[] = {
        {"missing", "check_proxy", R"({})", "pid", "command check_proxy missing required key pid"},
        {"key differs in case", "check_proxy", R"({"PID":3})", "pid", "command check_proxy missing required key pid"},
        {"null for a number", "check_proxy", R"({"pid":null})", "pid", "invalid type: null, expected u64"},
        {"-1 for unsigned", "check_proxy", R"({"pid":-1})", "pid", "invalid value: integer `-1`, expected u64"},
        {"text for a number", "check_proxy", R"({"pid":"3"})", "pid", "invalid type: string \"3\", expected u64"},
        {"2^64", "check_proxy", R"({"pid":18446744073709551616})", "pid",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {"fraction", "check_proxy", R"({"pid":3.5})", "pid", "invalid type: floating point `3.5`, expected u64"},
        {"duplicate key", "check_proxy", R"({"pid":3,"pid":4})", "pid", "duplicate field `pid`"},
        {"u32 width", "set_account_sort", R"({"aid":1,"sort":4294967296})", "sort",
         "invalid value: integer `4294967296`, expected u32"},
        {"u16 width", "detect_locale_via_proxy", R"({"scheme":"http","host":"h","port":65536})", "port",
         "invalid value: integer `65536`, expected u16"},
        {"i32 width", "kb_list_feeds", R"({"kbId":"k","current":-2147483649,"size":1})", "current",
         "invalid value: integer `-2147483649`, expected i32"},
        {"u8 width", "get_publish_records", R"({"status":256})", "status", "invalid value: integer `256`, expected u8"},
        {"null for a text", "verify_code", R"({"code":null})", "code", "invalid type: null, expected a string"},
        {"number for a text", "verify_code", R"({"code":5})", "code", "invalid type: integer `5`, expected a string"},
        {"text for a boolean", "kb_set_feed_enabled", R"({"kbId":"k","feedId":"f","enabled":"true"})", "enabled",
         "invalid type: string \"true\", expected a boolean"},
        {"list item out of range", "delete_accounts_in_category", R"({"cid":1,"aids":[1,-2]})", "aids",
         "invalid value: integer `-2`, expected u64"},
        {"number for a list", "delete_accounts_in_category", R"({"cid":1,"aids":3})", "aids",
         "invalid type: integer `3`, expected a sequence"},
        {"unchecked record not an object", "update_settings", R"({"input":3})", "input",
         "invalid type: integer `3`, expected struct UpdateSettingsInput"},
        {"optional present with a wrong shape", "get_proxies", R"({"keyword":7})", "keyword",
         "invalid type: integer `7`, expected a string"},
        // Table order: the first failure ends it, later arguments are not looked at.
        {"first failure wins", "update_proxy", R"({"pid":"x"})", "pid", "invalid type: string \"x\", expected u64"},
        {"next argument after a good one", "update_proxy", R"({"pid":1,"port":"x"})", "scheme",
         "command update_proxy missing required key scheme"},
        {"missing before a later duplicate", "update_proxy", R"({"scheme":"a","scheme":"b"})", "pid",
         "command update_proxy missing required key pid"},
        {"not an object has no keys", "check_proxy", "null", "pid", "command check_proxy missing required key pid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = take(c.command, c.args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (ArgError{std::string(c.key), std::string(c.command), std::string(c.reason)}));
    }
}

// message() has the form "invalid args `key` for command `command`: reason".
TEST(CommandArgs, ErrorTextNamesKeyThenCommandThenReason) {
    const auto r = take("update_settings", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "invalid args `input` for command `update_settings`: command update_settings missing required key input");
}

// Malformed JSON is reported against the row's first argument, with no line or column text, while
// a command without arguments never parses the text.
TEST(CommandArgs, ArgumentTextThatIsNotJsonFailsTheFirstArgument) {
    const auto r = take("check_proxy", R"({"pid":)");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().key, "pid");
    EXPECT_FALSE(r.error().reason.empty());
    EXPECT_EQ(r.error().reason.find(" at line "), std::string::npos);
    // A command without arguments never looks at the text.
    EXPECT_TRUE(take("get_settings", R"({"pid":)").has_value());
}

// Both an absent key and an explicit null give nullopt, and has() is false for a null.
TEST(CommandArgs, OptionalArgumentsMissingOrNullAreAbsent) {
    const auto all_absent = take("get_publish_records", "{}");
    ASSERT_TRUE(all_absent.has_value());
    for (const char* key : {"status", "recordType"}) EXPECT_EQ(all_absent->optional<std::uint8_t>(key), std::nullopt);
    for (const char* key : {"size", "current"}) EXPECT_EQ(all_absent->optional<std::int64_t>(key), std::nullopt);

    const auto size_null = take("get_publish_records", R"({"size":null,"current":2,"status":1})");
    ASSERT_TRUE(size_null.has_value());
    EXPECT_EQ(size_null->optional<std::int64_t>("size"), std::nullopt);
    EXPECT_FALSE(size_null->has("size"));
    EXPECT_EQ(size_null->optional<std::int64_t>("current"), 2);
    EXPECT_EQ(size_null->optional<std::uint8_t>("status"), 1);
    EXPECT_EQ(size_null->optional<std::uint8_t>("recordType"), std::nullopt);
}

// Keys outside the row are skipped even when nested or repeated. Wrong-looking values under such
// keys do not refuse the call, and reading one through an accessor throws logic_error.
TEST(CommandArgs, KeysTheRowDoesNotNameAreIgnored) {
    const auto pid = take("check_proxy", R"({"pid":3,"extra":{"deep":[1,2]},"x":1,"x":2})");
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(pid->get<std::uint64_t>("pid"), 3u);

    const auto articles = take("kb_get_knowledge_base", R"({"id":"kb-1","page":-1,"pageSize":"twenty"})");
    ASSERT_TRUE(articles.has_value());
    EXPECT_EQ(articles->get<std::string>("id"), "kb-1");
    EXPECT_THROW(articles->json("page"), std::logic_error);
}

TEST(CommandArgs, KeysMatchAfterEscapesAreDecoded) {
    const auto r = take("check_proxy", R"({"p\u0069d":7})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get<std::uint64_t>("pid"), 7u);
}

// Escapes in values are decoded (the password becomes p"w), and raw() returns the value's JSON
// text.
TEST(CommandArgs, TypedAccessorsGiveTheValues) {
    const auto r = take("detect_locale_via_proxy",
                        R"({"port":1080,"host":"127.0.0.1","scheme":"socks5","username":null,"password":"p\"w"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get<std::string>("scheme"), "socks5");
    EXPECT_EQ(r->get<std::uint16_t>("port"), 1080);
    EXPECT_EQ(r->optional<std::string>("username"), std::nullopt);
    EXPECT_EQ(r->optional<std::string>("password"), "p\"w");
    EXPECT_EQ(r->raw("port"), "1080");

    const auto list = take("delete_accounts_in_category", R"({"cid":4,"aids":[1,2,3]})");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->get<std::vector<std::uint64_t>>("aids"), (std::vector<std::uint64_t>{1, 2, 3}));

    // A JSON argument is handed over unchanged, null included for a required one.
    const auto payload = take("kb_search", R"({"kbId":"k","payload":{"q":"x","n":[1,null]}})");
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->json("payload"), nlohmann::json::parse(R"({"q":"x","n":[1,null]})"));
    const auto null_payload = take("kb_search", R"({"kbId":"k","payload":null})");
    ASSERT_TRUE(null_payload.has_value());
    EXPECT_TRUE(null_payload->json("payload").is_null());
}

// Each misuse throws logic_error: an absent optional read with get, a key outside the row, and a
// type other than the row's.
TEST(CommandArgs, AccessorsRefuseWhatTheRowDoesNotGive) {
    const auto r = take("get_proxies", R"({"keyword":"a"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_THROW(r->get<std::string>("health"), std::logic_error);  // optional and absent
    EXPECT_THROW(r->get<std::string>("pid"), std::logic_error);     // not in the row
    EXPECT_THROW(r->get<std::uint64_t>("keyword"), std::logic_error);  // another type
}

// A path is read only as one: it keeps every byte the page sent, and a NUL marks it as naming no file.
TEST(CommandArgs, PathArgumentsAreReadOnlyAsPaths) {
    // The explicit length of 18 (13 bytes of "/a/secret.txt", the NUL and 4 of ".png") keeps the
    // bytes after the NUL in the expected string.
    const auto r = take("read_text_file_utf8", R"({"path":"/a/secret.txt\u0000.png"})");
    ASSERT_TRUE(r.has_value());
    const qv::FilePath path = r->path("path");
    EXPECT_EQ(path.text, std::string("/a/secret.txt\0.png", 18));
    EXPECT_FALSE(path.names_file());
    EXPECT_TRUE(take("read_text_file_utf8", R"({"path":"/a/b c.md"})")->path("path").names_file());
    // A path argument is reachable only through path() and optional_path(); the text, raw and JSON
    // accessors all throw.
    EXPECT_THROW(r->get<std::string>("path"), std::logic_error);
    EXPECT_THROW(r->raw("path"), std::logic_error);
    EXPECT_THROW(r->json("path"), std::logic_error);

    // An absent optional path gives nullopt, and asking optional_path for a text argument throws.
    const auto profile = take("update_profile", R"({"name":"n"})");
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->optional_path("avatar"), std::nullopt);
    EXPECT_THROW(profile->optional_path("name"), std::logic_error);  // a text, not a path
    // A path of the wrong shape is refused as any text is.
    EXPECT_FALSE(take("read_text_file_utf8", R"({"path":5})").has_value());
}

// With TestInput registered, a missing or repeated field and a field of the wrong type are
// refused, and the wrong-type reason names the field. Unknown fields are still ignored, and a null
// optional field reads as absent.
TEST(CommandArgs, RegisteredRecordsAreReadStrictly) {
    RecordChecks records;
    records.add<TestInput>();
    const Refused cases[] = {
        {"missing field", "update_settings", R"({"input":{"note":"n"}})", "input", "missing field `flag`"},
        {"duplicate field", "update_settings", R"({"input":{"flag":true,"flag":false}})", "input",
         "duplicate field `flag`"},
        {"field of the wrong type", "update_settings", R"({"input":{"flag":1}})", "input",
         "invalid type: integer `1`, expected a boolean for field `flag`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = take(c.command, c.args, &records);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (ArgError{std::string(c.key), std::string(c.command), std::string(c.reason)}));
    }

    const auto ok = take("update_settings", R"({"input":{"other":1,"note":null,"flag":true}})", &records);
    ASSERT_TRUE(ok.has_value());
    const auto input = ok->get<TestInput>("input");
    EXPECT_TRUE(input.flag);
    EXPECT_EQ(input.note, std::nullopt);

    // Without the check only the shape is looked at.
    EXPECT_TRUE(take("update_settings", R"({"input":{"other":1}})").has_value());
}

// with_placeholders gives every row of command_table a body that fails with the placeholder
// message plus the command name, and display() returns that same text. Lookup is case-sensitive.
TEST(CommandRegistry, EveryCommandStartsWithItsPlaceholder) {
    const CommandRegistry reg = CommandRegistry::with_placeholders();
    AppState state;
    for (const auto& c : qv::app::command_table()) {
        SCOPED_TRACE(std::string(c.name));
        const auto* body = reg.find(c.name);
        ASSERT_NE(body, nullptr);
        EXPECT_TRUE(reg.is_placeholder(c.name));
        const auto r = (*body)(Args{}, state);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), AppError::message("尚未实现: " + std::string(c.name)));
        EXPECT_EQ(r.error().display(), "尚未实现: " + std::string(c.name));
    }
    EXPECT_EQ(reg.find("Get_Settings"), nullptr);
}

// set replaces a single row's body and throws logic_error for a name outside the table. The
// registry's own take_args uses the records added to reg.records(), so an empty input object is
// refused only after TestInput is added.
TEST(CommandRegistry, AnAreaReplacesItsRows) {
    CommandRegistry reg = CommandRegistry::with_placeholders();
    reg.set("check_proxy", [](const Args& args, AppState&) -> qv::app::AppResult<nlohmann::json> {
        return nlohmann::json(args.get<std::uint64_t>("pid") * 2);
    });
    EXPECT_FALSE(reg.is_placeholder("check_proxy"));
    EXPECT_TRUE(reg.is_placeholder("delete_proxy"));
    EXPECT_THROW(reg.set("check_proxies", {}), std::logic_error);

    AppState state;
    const auto args = reg.take_args(*find_command("check_proxy"), R"({"pid":21})");
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ((*reg.find("check_proxy"))(*args, state), nlohmann::json(42));

    reg.records().add<TestInput>();
    const auto refused = reg.take_args(*find_command("update_settings"), R"({"input":{}})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, "missing field `flag`");
}

}  // namespace

namespace {

// invoke returns the body's JSON on success and an AppError as a JSON-encoded string. Refused
// arguments become the full ArgError message as a JSON string, without running the body. A
// placeholder returns its message, and a body that reads an argument as the wrong type still
// yields an error that names the command.
TEST(CommandRegistry, InvokeGivesTheValueOrTheRejectionAsAJsonString) {
    CommandRegistry reg = CommandRegistry::with_placeholders();
    int runs = 0;
    reg.set("check_proxy", [&runs](const Args& args, AppState&) -> qv::app::AppResult<nlohmann::json> {
        ++runs;
        if (args.get<std::uint64_t>("pid") == 0) return std::unexpected(AppError::message("代理不存在"));
        return nlohmann::json{{"ok", true}};
    });
    reg.set("delete_proxy", [](const Args& args, AppState&) -> qv::app::AppResult<nlohmann::json> {
        return nlohmann::json(args.get<std::string>("pid"));  // reads the argument as the wrong type
    });
    AppState state;
    const auto& check = *find_command("check_proxy");

    EXPECT_EQ(reg.invoke(check, R"({"pid":5})", state), nlohmann::json::parse(R"({"ok":true})"));
    EXPECT_EQ(reg.invoke(check, R"({"pid":0})", state), std::unexpected(std::string(R"("代理不存在")")));
    EXPECT_EQ(runs, 2);

    EXPECT_EQ(reg.invoke(check, R"({"pid":-1})", state),
              std::unexpected(std::string(
                  R"("invalid args `pid` for command `check_proxy`: invalid value: integer `-1`, expected u64")")));
    EXPECT_EQ(runs, 2);  // the body did not run

    EXPECT_EQ(reg.invoke(*find_command("get_settings"), "{}", state),
              std::unexpected(std::string(R"("尚未实现: get_settings")")));

    const auto misused = reg.invoke(*find_command("delete_proxy"), R"({"pid":1})", state);
    ASSERT_FALSE(misused.has_value());
    EXPECT_NE(misused.error().find("delete_proxy"), std::string::npos);
}

}  // namespace
