/*
 * Tests how asset requests are answered: whole files, single byte ranges, and refusals for paths
 * outside the allowed scope. A fixture builds a temporary home holding a 30-byte thumbnail inside
 * the scope and a tool file outside it, then builds the scope from that home. Each test sends a
 * request path and an optional Range value through get.
 */
#include "shell/asset_protocol.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;

namespace {

class AssetProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = tmp.path() / "home";
        fs::create_directories(home / ".Quorvane/thumb-video");
        fs::create_directories(home / ".Quorvane/bin");
        // A PNG signature followed by 22 bytes that count 0..21.
        std::string bytes("\x89PNG\r\n\x1a\n", 8);
        // After the 8 signature bytes, byte 8 holds 0 and byte 29 holds 21, so a range of offsets
        // maps directly to known values.
        for (char c = 0; c < 22; ++c) bytes += c;
        std::ofstream(home / ".Quorvane/thumb-video/my thumb.png", std::ios::binary) << bytes;
        std::ofstream(home / ".Quorvane/bin/tool", std::ios::binary) << "tool";
        png = bytes;
        // The scope is built last, once the home and its files exist.
        scope.emplace(home);
    }

    qv::shell::AssetReply get(const std::string& path, std::optional<std::string_view> range = std::nullopt) {
        return qv::shell::answer_asset_request(*scope, path, range);
    }

    qv::test::TempDir tmp;
    fs::path home;
    std::string png;
    std::optional<qv::config::AssetScope> scope;
};

TEST_F(AssetProtocolTest, ServesWholeFilesAndSingleRanges) {
    // The file name's space is sent as %20, and a "/" is put before the absolute path.
    const std::string thumb = "/" + (home / ".Quorvane/thumb-video/my%20thumb.png").string();
    auto whole = get(thumb);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, png);

    // Offsets 8 to 11 are the first four counting bytes, 0 to 3.
    auto part = get(thumb, "bytes=8-11");
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.content_range, "bytes 8-11/30");
    EXPECT_EQ(part.body, std::string("\0\1\2\3", 4));

    auto open = get(thumb, "bytes=26-");
    EXPECT_EQ(open.status, 206u);
    EXPECT_EQ(open.content_range, "bytes 26-29/30");
    // Offsets 26 to 29 hold the counting values 18 to 21, written here in octal.
    EXPECT_EQ(open.body, std::string("\22\23\24\25", 4));

    auto suffix = get(thumb, "bytes=-2");
    EXPECT_EQ(suffix.content_range, "bytes 28-29/30");
    auto clamped = get(thumb, "bytes=20-999");
    EXPECT_EQ(clamped.content_range, "bytes 20-29/30");

    // Start 30 equals the size, so no byte can be served: 416 with "*" in place of a range.
    auto beyond = get(thumb, "bytes=30-");
    EXPECT_EQ(beyond.status, 416u);
    EXPECT_EQ(beyond.content_range, "bytes */30");
    EXPECT_EQ(get(thumb, "bytes=0-1,4-5").status, 200u);  // several ranges: the whole file
    // A unit other than bytes is ignored, and the whole file is sent.
    EXPECT_EQ(get(thumb, "items=0-1").status, 200u);
}

TEST_F(AssetProtocolTest, RefusesOutsideTheScopeAndReportsMissingFiles) {
    EXPECT_EQ(get((home / ".Quorvane/bin/tool").string()).status, 403u);
    EXPECT_EQ(get((home / ".Quorvane/thumb-video/../bin/tool").string()).status, 403u);
    // An escaped dot-dot is refused just like a plain one.
    EXPECT_EQ(get((home / ".Quorvane/thumb-video/%2e%2e/bin/tool").string()).status, 403u);
    EXPECT_EQ(get((home / ".Quorvane/thumb-video/gone.png").string()).status, 404u);
    // The scope's folder itself is not a file that can be served.
    EXPECT_EQ(get((home / ".Quorvane/thumb-video").string()).status, 403u);
    // An escaped NUL names no file, though the text before it names one that is served.
    EXPECT_EQ(get((home / ".Quorvane/thumb-video/my%20thumb.png%00.png").string()).status, 404u);
}

}  // namespace
