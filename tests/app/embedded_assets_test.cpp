/*
 * Checks the asset table built into the executable against ui/dist in the source tree. Every
 * regular file there must be found under its path from dist and must decompress to the same bytes,
 * and the table must hold no other entries. Damaged streams must throw std::runtime_error, and
 * lookups must match the path exactly.
 */
#include "shell/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;

namespace {

// Read in binary mode so the bytes compare exactly.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the built interface is in the executable's table, and decompresses to the built
// file byte for byte; nothing else is there.
TEST(EmbeddedAssets, MatchTheBuiltInterfaceByteForByte) {
    const fs::path dist = qv::test::source_dir() / "ui" / "dist";
    ASSERT_TRUE(fs::exists(dist / "index.html"));

    std::size_t files = 0, raw = 0, stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Keys are rooted at / and use forward slashes, so dist/assets/a.js is looked up as
        // /assets/a.js.
        const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
        const auto* asset = qv::shell::find_embedded_asset(path);
        ASSERT_NE(asset, nullptr) << path;
        const auto expected = read_file(entry.path());
        const std::string actual = asset->contents();
        ASSERT_EQ(asset->size, expected.size()) << path;
        ASSERT_EQ(actual.size(), expected.size()) << path;
        EXPECT_TRUE(actual == expected) << path;
        raw += expected.size();
        stored += asset->compressed().size();
    }
    // Equal counts mean the table holds nothing besides the built files.
    EXPECT_EQ(qv::shell::embedded_assets().size(), files);
    // Stored compressed: the scripts and the page shrink well below their size.
    EXPECT_LT(stored * 2, raw);
}

TEST(EmbeddedAssets, ACorruptStreamIsAnErrorNotShortContent) {
    const auto* page = qv::shell::find_embedded_asset("/index.html");
    ASSERT_NE(page, nullptr);
    const auto packed = page->compressed();
    ASSERT_GT(packed.size(), 4u);
    // Cut short, and claiming more than the stream holds.
    const qv::shell::EmbeddedAsset cut{page->path, packed.data(), packed.data() + packed.size() / 2, page->size, ""};
    EXPECT_THROW((void)cut.contents(), std::runtime_error);
    // The full stream with a declared size one larger must also throw.
    const qv::shell::EmbeddedAsset longer{page->path, packed.data(), packed.data() + packed.size(), page->size + 1, ""};
    EXPECT_THROW((void)longer.contents(), std::runtime_error);
}

TEST(EmbeddedAssets, LookupIsExact) {
    // Only the exact rooted path matches: a missing slash, a different letter case or / alone
    // finds nothing.
    EXPECT_NE(qv::shell::find_embedded_asset("/index.html"), nullptr);
    EXPECT_EQ(qv::shell::find_embedded_asset("index.html"), nullptr);
    EXPECT_EQ(qv::shell::find_embedded_asset("/INDEX.HTML"), nullptr);
    EXPECT_EQ(qv::shell::find_embedded_asset("/"), nullptr);
}

}  // namespace
