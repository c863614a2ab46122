#include "shell/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the built interface is in the executable's table, byte for byte, and nothing else.
TEST(EmbeddedAssets, MatchTheBuiltInterfaceByteForByte) {
    const fs::path dist = qv::test::source_dir() / "ui" / "dist";
    ASSERT_TRUE(fs::exists(dist / "index.html"));

    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
        const auto* asset = qv::shell::find_embedded_asset(path);
        ASSERT_NE(asset, nullptr) << path;
        const auto expected = read_file(entry.path());
        const auto actual = asset->bytes();
        ASSERT_EQ(actual.size(), expected.size()) << path;
        EXPECT_TRUE(std::equal(actual.begin(), actual.end(), expected.begin())) << path;
    }
    EXPECT_EQ(qv::shell::embedded_assets().size(), files);
}

TEST(EmbeddedAssets, LookupIsExact) {
    EXPECT_NE(qv::shell::find_embedded_asset("/index.html"), nullptr);
    EXPECT_EQ(qv::shell::find_embedded_asset("index.html"), nullptr);
    EXPECT_EQ(qv::shell::find_embedded_asset("/INDEX.HTML"), nullptr);
    EXPECT_EQ(qv::shell::find_embedded_asset("/"), nullptr);
}

}  // namespace
