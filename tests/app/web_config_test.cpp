/*
 * Checks the web shell's compiled-in settings: the content security policy and how script hashes
 * join its script-src, the main window's fixed settings, the embedded interface assets and how
 * request paths map to them, and the asset scope that decides which local files may be served. The
 * asset-scope test builds a fake home folder in a temp dir, with real, fake, hidden, linked and
 * pipe files, then checks the verdict for each path.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/app_config.hpp"
#include "config/asset_scope.hpp"
#include "config/csp.hpp"
#include "fixtures/test_paths.hpp"
#include "shell/interface_assets.hpp"

namespace fs = std::filesystem;

namespace {

// The base policy carries no hashes: script-src is 'self' alone, with no loopback origin.
TEST(ContentSecurityPolicy, IsTheConfiguredTextWithoutLoopbackScripts) {
    EXPECT_EQ(qv::config::content_security_policy(),
              "default-src 'self' ipc: http://ipc.localhost; "
              "connect-src ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* http://quorvane.localhost "
              "http://asset.localhost quorvane://localhost; "
              "script-src 'self'; "
              "style-src 'self' 'unsafe-inline' http://127.0.0.1:*; "
              "img-src 'self' asset: http://asset.localhost https://asset.localhost http://127.0.0.1:* data: blob: "
              "https: http:; "
              "media-src 'self' asset: http://asset.localhost https://asset.localhost data: blob: https: http:; "
              "frame-src 'self' http://127.0.0.1:*;");
    const std::vector<std::string> hashes = {"'sha256-a'", "'sha256-b'"};
    // content_security_policy_with inserts each hash after 'self', in the given order, inside
    // script-src and nowhere else.
    const std::string served = qv::config::content_security_policy_with(hashes);
    EXPECT_NE(served.find("; script-src 'self' 'sha256-a' 'sha256-b'; style-src"), std::string::npos) << served;
}

TEST(Identity, IsCompiledIn) {
    EXPECT_EQ(qv::config::kVersion, "2.3.2");
    const auto& main = qv::config::main_window();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Quorvane");
    // The main window is set up hidden at creation.
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.maximized);
    EXPECT_EQ(main.width, 800);
    EXPECT_EQ(main.height, 600);
    EXPECT_TRUE(main.devtools);
}

// Every path that names no embedded asset falls back to the /index.html page. This covers the
// empty path, routes, query strings, trailing slashes and missing files.
TEST(InterfaceAssets, UnknownPathsFallBackToThePage) {
    const auto* page = qv::shell::find_embedded_asset("/index.html");
    ASSERT_NE(page, nullptr);
    for (const char* path : {"", "/", "/index.html", "index.html", "/save-article", "/publish-window?x=1",
                             "/edit-video/12", "/edit-video/12/", "/%69ndex.html", "/no/such/file.js"}) {
        EXPECT_EQ(qv::shell::resolve_interface_path(path), page) << path;
    }
    const qv::shell::EmbeddedAsset* script = nullptr;
    // Takes the last .js asset found; any single script will do.
    for (const auto& a : qv::shell::embedded_assets()) {
        if (a.path.ends_with(".js")) script = &a;
    }
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(qv::shell::resolve_interface_path(script->path), script);
    // Scripts carry no policy of their own; only the page does.
    EXPECT_EQ(qv::shell::policy_for(*script), "");
    EXPECT_EQ(qv::shell::content_type_for(script->path), "text/javascript");
    // The extension is matched without regard to case.
    EXPECT_EQ(qv::shell::content_type_for("/assets/a.WOFF2"), "font/woff2");
    EXPECT_EQ(qv::shell::content_type_for("/index.html"), "text/html");
}

// Recomputes each script's SHA-256, base64-encodes it, and checks that the page's policy lists it
// as a 'sha256-...' source.
TEST(InterfaceAssets, ThePageCarriesTheHashOfEveryScript) {
    const auto* page = qv::shell::find_embedded_asset("/index.html");
    ASSERT_NE(page, nullptr);
    const std::string policy = qv::shell::policy_for(*page);
    std::size_t scripts = 0;
    for (const auto& a : qv::shell::embedded_assets()) {
        if (!a.path.ends_with(".js")) continue;
        ++scripts;
        unsigned char digest[SHA256_DIGEST_LENGTH];
        const std::string bytes = a.contents();
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        // A 32-byte digest encodes to 11 groups × 4 = 44 base64 characters, plus the NUL that
        // EVP_EncodeBlock writes, so 64 bytes is enough.
        unsigned char b64[64] = {};
        EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
        const std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
        EXPECT_NE(policy.find(source), std::string::npos) << a.path;
    }
    // The hash count must equal the script count, so there are no extra hashes. The count must
    // also be above zero, so the loop was not empty.
    EXPECT_EQ(qv::shell::script_hashes().size(), scripts);
    EXPECT_GT(scripts, 0u);
}

// Creates any missing parent folders first, so nested test paths can be written directly.
void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(AssetScope, ServesTheAppFoldersAndMediaOutsideHiddenFolders) {
    qv::test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    // The length is given explicitly, so embedded NUL bytes stay part of the string.
    const std::string png("\x89PNG\r\n\x1a\n0000", 12);
    const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
    write(home / ".Quorvane/thumb-video/a.png", png);
    write(home / ".Quorvane/editor-assets/2024/b.webp", webp);
    write(home / ".Quorvane/editor-assets/notes.txt", "text");
    write(home / ".Quorvane/kb.db", "SQLite format 3");
    write(home / ".Quorvane/bin/quorvane_server", "\x7f" "ELF");
    write(home / "Pictures/c.png", png);
    write(home / "Pictures/.hidden/d.png", png);
    write(home / ".cache/e.png", png);
    write(home / "Documents/secret.txt", "secret");
    write(home / "Documents/fake.png", "not an image");
    write(home / "Videos/f.mp4", std::string("\0\0\0\x18" "ftypmp42", 12));
    // A link with an image name that points at a text file.
    fs::create_symlink(home / "Documents/secret.txt", home / "Pictures/link.png");
    // A named pipe with an image name; a mode of 0600 is enough for the scope to stat it.
    ASSERT_EQ(::mkfifo((home / "Pictures/pipe.png").c_str(), 0600), 0);

    // The scope is rooted at the fake home. Missing files are judged by name alone, so missing
    // .png is allowed and missing .txt is not.
    const qv::config::AssetScope scope(home);
    const struct {
        fs::path path;
        bool allowed;
    } cases[] = {
        {home / ".Quorvane/thumb-video/a.png", true},
        {home / ".Quorvane/editor-assets/2024/b.webp", true},
        {home / ".Quorvane/editor-assets/notes.txt", true},
        {home / ".quorvane/THUMB-VIDEO/a.png", true},  // letters match without regard to case
        {home / ".Quorvane/kb.db", false},
        {home / ".Quorvane/bin/quorvane_server", false},
        {home / "Pictures/c.png", true},
        {home / "Pictures/.hidden/d.png", false},
        {home / ".cache/e.png", false},
        {home / "Documents/secret.txt", false},
        {home / "Documents/fake.png", false},  // the content must agree with the name
        {home / "Videos/f.mp4", true},
        {home / "Pictures/link.png", false},  // judged by what the link points at
        {home / "Pictures/pipe.png", false},  // never opened: a reader would wait for a writer
        {home / "Pictures/missing.png", true},  // left to the 404
        {home / "Pictures/missing.txt", false},
        {home / "Pictures/../Documents/secret.txt", false},
        {"relative/c.png", false},
    };
    // Each verdict is reported with its path, so one failing case does not hide the others.
    for (const auto& c : cases) {
        EXPECT_EQ(scope.check(c.path).allowed, c.allowed) << c.path;
    }
}

TEST(AssetScope, GlobRules) {
    using qv::config::path_glob_match;
    EXPECT_TRUE(path_glob_match("**", "/a/b/c.png"));
    EXPECT_FALSE(path_glob_match("**", "/a/.b/c.png"));
    EXPECT_FALSE(path_glob_match("/a/*", "/a/b/c"));
    EXPECT_TRUE(path_glob_match("/a/*/c", "/a/b/c"));
    EXPECT_FALSE(path_glob_match("/a/*", "/a/.b"));
    EXPECT_TRUE(path_glob_match("/a/.b", "/A/.B"));
    EXPECT_TRUE(path_glob_match("/a/?.png", "/a/x.png"));
    EXPECT_FALSE(path_glob_match("/a/?.png", "/a/xy.png"));
    EXPECT_TRUE(path_glob_match("/a/**", "/a"));
}

}  // namespace
