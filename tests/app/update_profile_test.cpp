/*
 * Tests the profile update path. validate_name trims a name and counts its characters,
 * validate_avatar_path checks the file and returns its extension in lower case, and
 * validate_avatar_magic matches the leading bytes against that extension. check_profile_update
 * reads the avatar up to kAvatarMaxBytes. update_profile makes these checks before any connection.
 * It then sends the name, then the avatar as a multipart upload, then reads the user back. Each
 * request goes to a ScriptedServer that replays queued replies in order and records what it
 * received. A failure at any step stops the sequence, and errors are compared as whole AppError
 * values of the invalid-parameter or message kind.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/user.hpp"
#include "core/app_error.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "server/client.hpp"

using qv::app::AppError;
using qv::app::DaemonClient;
using qv::app::kAvatarMaxBytes;
using qv::app::UpdateProfileArgs;
using qv::test::Reply;
using qv::test::ScriptedServer;
using qv::test::TempDir;

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The s suffix keeps embedded NUL and high bytes in these byte strings; the signature tests below
// accept them for png and jpg/jpeg.
const std::string kPng = "\x89PNG\r\n\x1A\n"s;
const std::string kJpeg = "\xFF\xD8\xFF"s;
const std::string kSizeText = "图片大小不能超过 5 MB";
const std::string kMismatch = "文件内容与扩展名不匹配";
const std::string kBadExt = "仅支持 jpg/png/gif/webp/bmp 格式的图片";

// The user record the server returns at the end; its name and avatar are what update_profile must
// hand back.
const std::string kUserData =
    R"({"id":1,"created_at":"c","updated_at":"u","name":"新名字","avatar":"http://d/a.png","open_id":"o",)"
    R"("secure":{"openID":"o","logged":true}})";

// Written in binary so the bytes land exactly as given.
std::filesystem::path write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Shorthand for the invalid-parameter errors that every validation failure produces.
AppError invalid(std::string text) { return AppError::invalid_param(std::move(text)); }

// Leading and trailing whitespace, including U+3000, U+00A0 and U+2003, is trimmed, while inner
// spaces stay. The 20 limit counts characters, not bytes, and applies after trimming, so 20 x's
// with a space on each side pass.
TEST(ProfileName, TrimmedAndCountedInCharacters) {
    struct Case {
        std::string in;
        std::optional<std::string> out;  // absent: fails
        std::string error;
    };
    std::string cjk20;
    // Each of these characters takes three bytes in UTF-8, so cjk20 is 60 bytes but only 20
    // characters.
    for (int i = 0; i < 20; ++i) cjk20 += "名";
    const std::vector<Case> cases = {
        {"  小明\t\n", "小明", ""},
        {"\u3000Ann\u00A0", "Ann", ""},
        {"a b", "a b", ""},
        {"   ", std::nullopt, "名字不能为空"},
        {"", std::nullopt, "名字不能为空"},
        {"\u3000\u2003", std::nullopt, "名字不能为空"},
        {cjk20, cjk20, ""},
        {cjk20 + "名", std::nullopt, "名字长度不能超过 20 个字符"},
        {" " + std::string(20, 'x') + " ", std::string(20, 'x'), ""},
        {std::string(21, 'x'), std::nullopt, "名字长度不能超过 20 个字符"},
    };
    for (const auto& c : cases) {
        auto got = qv::app::validate_name(c.in);
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << c.in;
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got.has_value()) << c.in;
            EXPECT_EQ(got.error(), invalid(c.error)) << c.in;
        }
    }
}

TEST(ProfileAvatar, PathChecks) {
    TempDir dir;
    // A directory with an image extension must still be refused as not a file.
    std::filesystem::create_directory(dir.path() / "pics.png");
    write_file(dir, "photo.PNG", kPng);
    write_file(dir, "photo.JpEg", kJpeg);
    write_file(dir, ".png", kPng);
    write_file(dir, "noext", kPng);
    write_file(dir, "photo.", kPng);
    write_file(dir, "photo.tiff", kPng);
    write_file(dir, "photo.png.txt", kPng);
    // Contents of "x" pass here, so the path check judges by name, existence, type and size but
    // not by the file's bytes.
    write_file(dir, "a.b.webp", "x");
    // Exactly kAvatarMaxBytes passes and one byte more fails: the limit includes its bound.
    write_file(dir, "exact.gif", std::string(kAvatarMaxBytes, 'G'));
    write_file(dir, "over.gif", std::string(kAvatarMaxBytes + 1, 'G'));
    // An invalid UTF-8 byte in the stem is accepted, but the same byte in the extension, on the
    // next line, is rejected.
    write_file(dir, "bad\xFF.png"s, kPng);
    write_file(dir, "p.\xFFpng"s, kPng);
    std::filesystem::create_symlink(dir.path() / "photo.PNG", dir.path() / "link.bmp");
    // A link whose target is missing is reported as a missing file, not as a bad path.
    std::filesystem::create_symlink(dir.path() / "missing.png", dir.path() / "dangling.png");

    struct Case {
        std::string name;
        std::optional<std::string> ext;  // absent: fails with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {"photo.PNG", "png", ""},
        {"photo.JpEg", "jpeg", ""},
        {"a.b.webp", "webp", ""},
        {"exact.gif", "gif", ""},
        {"bad\xFF.png"s, "png", ""},
        {"link.bmp", "bmp", ""},  // the link's own name decides the extension
        {"over.gif", std::nullopt, kSizeText},
        {"pics.png", std::nullopt, "路径不是有效的文件"},
        {"nothing.png", std::nullopt, "图片文件不存在"},
        {"dangling.png", std::nullopt, "图片文件不存在"},
        {".png", std::nullopt, kBadExt},
        {"noext", std::nullopt, kBadExt},
        {"photo.", std::nullopt, kBadExt},
        {"photo.tiff", std::nullopt, kBadExt},
        {"photo.png.txt", std::nullopt, kBadExt},
        {"p.\xFFpng"s, std::nullopt, kBadExt},
    };
    for (const auto& c : cases) {
        auto got = qv::app::validate_avatar_path(dir.path() / c.name);
        if (c.ext) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
            EXPECT_EQ(*got, *c.ext) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), invalid(c.error)) << c.name;
        }
    }
    // A path under a missing folder also fails.
    EXPECT_FALSE(qv::app::validate_avatar_path(dir.path() / "nodir" / "x.png").has_value());
    // A device node exists but is not a regular file.
    EXPECT_EQ(qv::app::validate_avatar_path("/dev/null").error(), invalid("路径不是有效的文件"));
}

// jpg/jpeg needs all three leading bytes, png all eight (the last one checked too), gif only
// "GIF87a" or "GIF89a", and bmp a case-sensitive "BM". webp needs "RIFF" at the start and "WEBP"
// at offset 8, with any four bytes between, so 12 bytes at least. A wrong or unknown extension
// fails too, and every failure is the same mismatch error.
TEST(ProfileAvatar, SignatureTable) {
    struct Case {
        std::string ext;
        std::string bytes;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"jpg", kJpeg, true},
        {"jpeg", kJpeg + "\xE0rest"s, true},
        {"jpg", "\xFF\xD8"s, false},
        {"jpg", "\xFF\xD8\xFE"s, false},
        {"png", kPng, true},
        {"png", kPng.substr(0, 7), false},
        {"png", "\x89PNG\r\n\x1A\x0B"s, false},
        {"gif", "GIF87a", true},
        {"gif", "GIF89a...", true},
        {"gif", "GIF88a", false},
        {"gif", "GIF89", false},
        {"bmp", "BM", true},
        {"bmp", "B", false},
        {"bmp", "bm", false},
        {"webp", "RIFF\0\0\0\0WEBP"s, true},
        {"webp", "RIFFxxxxWEBPVP8 ", true},
        {"webp", "RIFFxxxxWEB", false},  // 11 bytes
        {"webp", "RIFFxxxxWAVE", false},
        {"webp", "RIFXxxxxWEBP", false},
        {"png", kJpeg, false},
        {"jpeg", kPng, false},
        {"tiff", kPng, false},
        {"", "", false},
        {"jpg", "", false},
    };
    for (const auto& c : cases) {
        auto got = qv::app::validate_avatar_magic(c.bytes, c.ext);
        // The size goes in the message instead of the bytes, which need not be printable.
        EXPECT_EQ(got.has_value(), c.ok) << c.ext << " / " << c.bytes.size() << " bytes";
        if (!got) {
            EXPECT_EQ(got.error(), invalid(kMismatch));
        }
    }
}

TEST(ProfileUpdate, ChecksFailBeforeAnythingIsSent) {
    TempDir dir;
    const auto good = write_file(dir, "a.png", kPng);
    const auto wrong = write_file(dir, "photo.jpeg", kPng);
    ScriptedServer server;
    DaemonClient client(server.port(), "tok");
    struct Case {
        UpdateProfileArgs args;
        AppError error;
    };
    // No arguments at all is its own error. A name made only of whitespace fails even when no
    // avatar is given, and a valid name does not excuse an avatar whose bytes contradict its
    // extension.
    const std::vector<Case> cases = {
        {{}, invalid("请提供要修改的名字或头像")},
        {{.name = " \t "}, invalid("名字不能为空")},
        {{.name = "ok", .avatar = wrong.string()}, invalid(kMismatch)},
        {{.name = std::string(21, 'n'), .avatar = good.string()}, invalid("名字长度不能超过 20 个字符")},
        {{.avatar = (dir.path() / "gone.png").string()}, invalid("图片文件不存在")},
        {{.avatar = dir.path().string()}, invalid("路径不是有效的文件")},
    };
    for (const auto& c : cases) {
        auto got = qv::app::update_profile(client, c.args);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error) << c.error.display();
    }
    // No case may open a connection, so every check runs before anything is sent.
    EXPECT_EQ(server.connections(), 0);
}

TEST(ProfileUpdate, UnreadableFileIsAMessage) {
    // A regular file whose reading fails at once, whoever runs the test.
    TempDir dir;
    const auto link = dir.path() / "mem.png";
    // The link leads to a file that stats as regular, but reading its start fails with EIO. That
    // must become a message error, not an invalid parameter.
    std::filesystem::create_symlink("/proc/self/mem", link);
    auto got = qv::app::check_profile_update({.avatar = link.string()});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::Message);
    EXPECT_EQ(got.error().text(), "读取图片失败: Input/output error");

    // Root reads files whatever their mode, so the permission case runs only for other users.
    if (::geteuid() != 0) {
        const auto locked = write_file(dir, "a.png", kPng);
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        auto denied = qv::app::check_profile_update({.avatar = locked.string()});
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error(), AppError::message("读取图片失败: Permission denied"));
    }
}

TEST(ProfileUpdate, SizeLimitHoldsToTheByte) {
    TempDir dir;
    // The signature followed by zero padding up to exactly kAvatarMaxBytes, so the signature check
    // passes and only the size decides. over.png adds one byte.
    std::string exact = kPng + std::string(kAvatarMaxBytes - kPng.size(), '\0');
    const auto at_limit = write_file(dir, "exact.png", exact);
    const auto over = write_file(dir, "over.png", exact + "x");
    auto ok = qv::app::check_profile_update({.avatar = at_limit.string()});
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    ASSERT_TRUE(ok->avatar.has_value());
    EXPECT_EQ(ok->avatar->bytes.size(), kAvatarMaxBytes);
    auto too_big = qv::app::check_profile_update({.avatar = over.string()});
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), invalid(kSizeText));
    // display prefixes the invalid-parameter text with its label.
    EXPECT_EQ(too_big.error().display(), "参数无效: " + kSizeText);
}

TEST(ProfileUpdate, NameThenAvatarThenUserReadBack) {
    TempDir dir;
    // Bytes after the signature include NUL and 0x01, so the upload must carry the file byte for
    // byte.
    const std::string content = kPng + "\0\x01rest"s;
    const auto path = write_file(dir, "photo.PNG", content);
    ScriptedServer server;
    // The name step gets code 200 and unrelated data, and the sequence must still go on; the later
    // steps get code 0.
    server.add(Reply(200).body(R"({"code":200,"msg":"ok","data":{"anything":[1]}})"));
    server.add(Reply(200).body(R"({"code":0,"msg":"ok"})"));
    server.add(Reply(200).body(R"({"code":0,"msg":"ok","data":)" + kUserData + "}"));
    DaemonClient client(server.port(), "tok");

    // The name is sent trimmed, and the returned user comes from the third reply, not from the
    // arguments.
    auto user = qv::app::update_profile(client, UpdateProfileArgs{.name = "  新名字 ", .avatar = path.string()});
    ASSERT_TRUE(user.has_value()) << user.error().display();
    EXPECT_EQ(user->name, "新名字");
    EXPECT_EQ(user->avatar, "http://d/a.png");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/user/name");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json({{"name", "新名字"}}));
    // The token goes out as the bare Authorization value.
    EXPECT_EQ(reqs[0].header("Authorization"), "tok");

    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/user/avatar");
    const auto type = reqs[1].header("Content-Type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // The boundary is whatever follows '=' in the Content-Type, so the expected body below is
    // built from it.
    const std::string boundary = type.substr(type.find('=') + 1);
    // One part named "file", with filename "avatar." plus the lower-cased extension, no part
    // headers besides Content-Disposition, and the raw bytes.
    EXPECT_EQ(reqs[1].body, "--" + boundary + "\r\n" +
                                "Content-Disposition: form-data; name=\"file\"; filename=\"avatar.png\"\r\n\r\n" +
                                content + "\r\n--" + boundary + "--\r\n");

    EXPECT_EQ(reqs[2].method, "GET");
    EXPECT_EQ(reqs[2].target, "/user/info");
}

// With only an avatar, two requests are made and no name request is sent.
TEST(ProfileUpdate, OnlyTheGivenChangeIsSent) {
    TempDir dir;
    const auto path = write_file(dir, "p.jpeg", kJpeg);
    ScriptedServer server;
    server.add(Reply(200).body(R"({"code":0,"msg":""})"));
    server.add(Reply(200).body(R"({"code":0,"msg":"","data":)" + kUserData + "}"));
    DaemonClient client(server.port(), "tok");
    auto user = qv::app::update_profile(client, UpdateProfileArgs{.avatar = path.string()});
    ASSERT_TRUE(user.has_value()) << user.error().display();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/user/avatar");
    // The extension is kept as written, so ".jpeg" stays "jpeg" in the filename.
    EXPECT_NE(reqs[0].body.find("filename=\"avatar.jpeg\""), std::string::npos);
    EXPECT_EQ(reqs[1].target, "/user/info");
}

TEST(ProfileUpdate, AFailureStopsTheSequence) {
    TempDir dir;
    const auto path = write_file(dir, "a.gif", "GIF89a");
    // sent is how many requests must reach the server before the error. Each case queues only the
    // replies up to the failing step.
    struct Case {
        std::string what;
        std::vector<std::string> replies;
        std::size_t sent;
        AppError error;
    };
    // A refused step gives its own msg as a message error. Null data on the final read gives a
    // fixed message.
    const std::vector<Case> cases = {
        {"name refused", {R"({"code":500,"msg":"名字已被占用"})"}, 1, AppError::message("名字已被占用")},
        {"avatar refused",
         {R"({"code":0,"msg":""})", R"({"code":400,"msg":"图片太大"})"},
         2,
         AppError::message("图片太大")},
        {"no user data",
         {R"({"code":0,"msg":""})", R"({"code":0,"msg":""})", R"({"code":0,"msg":"","data":null})"},
         3,
         AppError::message("获取用户信息失败")},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        for (const auto& r : c.replies) server.add(Reply(200).body(r));
        DaemonClient client(server.port(), "tok");
        auto got = qv::app::update_profile(client, UpdateProfileArgs{.name = "n", .avatar = path.string()});
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what << ": " << got.error().display();
        EXPECT_EQ(server.requests().size(), c.sent) << c.what;
    }
}

// A data object missing the required user fields must fail as a response parse error, with the
// parser's text after the prefix.
TEST(ProfileUpdate, UnreadableUserIsAParseFailure) {
    ScriptedServer server;
    server.add(Reply(200).body(R"({"code":0,"msg":""})"));
    server.add(Reply(200).body(R"({"code":0,"msg":"","data":{"id":1}})"));
    DaemonClient client(server.port(), "tok");
    auto got = qv::app::update_profile(client, UpdateProfileArgs{.name = "n"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::Message);
    EXPECT_TRUE(got.error().text().starts_with("响应解析失败: ")) << got.error().text();
}

}  // namespace
