/*
 * Tests config::load, which reads a small JSON runtime file holding a port and an auth token. A
 * usable file is kept as it is. Otherwise load picks a free port in the given range, writes a
 * fresh file and returns it. Each test claims two adjacent free ports, and slurp reads the file
 * back for a byte-for-byte comparison.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/runtime.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/test_paths.hpp"

namespace {

using namespace qv::kb;
using qv::test::HeldPort;
using qv::test::TempDir;

// Two adjacent free ports, so a test owns a small range of its own. Each test searches its own
// block: CTest runs them side by side, and one of them holds its pair while the others look.
std::uint16_t free_pair(std::uint16_t block) {
    // Stepping by two gives at most 75 candidate pairs, and the blocks used here lie 150 apart, so
    // they cannot overlap.
    for (std::uint16_t p = block; p < block + 150; p += 2) {
        if (config::port_free(p) && config::port_free(static_cast<std::uint16_t>(p + 1))) return p;
    }
    throw std::runtime_error("no free ports");
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(RuntimeFile, UnusableFilesAreReplaced) {
    const std::uint16_t first = free_pair(28500);
    const config::PortRange range{first, static_cast<std::uint16_t>(first + 1)};
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"missing", ""},
        {"not json", "{port"},
        {"port 0", R"({"port":0,"auth":"x"})"},
        {"empty token", R"({"port":)" + std::to_string(first + 1) + R"(,"auth":""})"},
        {"port out of range", R"({"port":70000,"auth":"x"})"},
        {"port as text", R"({"port":"18080","auth":"x"})"},
    };
    // Every case ends with the lowest port in the range, an 88-character token and a file
    // rewritten as exactly port then auth. That includes the case with a valid port but an empty
    // token.
    for (const auto& [name, contents] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto file = dir.path() / "kb.json";
        if (!contents.empty()) std::ofstream(file) << contents;
        auto rt = config::load(file, range);
        ASSERT_TRUE(rt) << rt.error().text();
        EXPECT_EQ(rt->port, first);
        EXPECT_EQ(rt->auth.size(), 88u);
        EXPECT_EQ(slurp(file), R"({"port":)" + std::to_string(first) + R"(,"auth":")" + rt->auth + R"("})");
    }
}

TEST(RuntimeFile, UsableFileWithFreePortIsKeptAndUnknownKeysIgnored) {
    const std::uint16_t first = free_pair(28650);
    TempDir dir;
    const auto file = dir.path() / "kb.json";
    // A usable file is not rewritten, so the unknown key stays on disk even though load ignores
    // it.
    const std::string body = R"({"auth":"tok","extra":1,"port":)" + std::to_string(first + 1) + "}";
    std::ofstream(file) << body;
    auto rt = config::load(file, {first, static_cast<std::uint16_t>(first + 1)});
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->port, first + 1);
    EXPECT_EQ(rt->auth, "tok");
    EXPECT_EQ(slurp(file), body);
}

TEST(RuntimeFile, NoFreePortInTheRange) {
    const std::uint16_t first = free_pair(28800);
    // Holding both ports leaves nothing to pick, and the failed load must not create the file.
    HeldPort a(first), b(static_cast<std::uint16_t>(first + 1));
    ASSERT_TRUE(a.bound() && b.bound());
    TempDir dir;
    auto rt = config::load(dir.path() / "kb.json", {first, static_cast<std::uint16_t>(first + 1)});
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().text(), "pick port: no free port in [" + std::to_string(first) + ", " +
                                     std::to_string(first + 1) + "]");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "kb.json"));
}

}  // namespace
