/*
 * Tests small utilities. write_file_atomic replaces a file whole through a temporary in the same
 * folder and reports each failing step as text. Guarded gives access from several threads under a
 * lock, and the system, scaled and manual clocks are checked. A local TempDir makes a unique
 * folder with mkdtemp and removes it, with everything in it, when it goes out of scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qv-util-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so pattern has to be a writable buffer; data()
        // gives that.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path file = dir.path() / "versions.json";
    ASSERT_TRUE(qv::write_file_atomic(file, "{}"));
    EXPECT_EQ(slurp(file), "{}");
    const std::string big(300000, 'x');
    // A second, much larger write over the first must replace the content completely rather than
    // leave a mix of old and new.
    ASSERT_TRUE(qv::write_file_atomic(file, big));
    EXPECT_EQ(slurp(file), big);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // A single entry in the folder proves that no temporary file survived either write.
    EXPECT_EQ(entries, 1u);
}

TEST(AtomicFile, AppliesModeExactlyAndReportsFailures) {
    TempDir dir;
    const fs::path file = dir.path() / "kb.json";
    ASSERT_TRUE(qv::write_file_atomic(file, "secret", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the permission bits are compared, and they must equal the requested 0600 exactly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto missing = qv::write_file_atomic(dir.path() / "no-such-folder" / "f", "x");
    ASSERT_FALSE(missing);
    // With the parent folder missing, the write already fails when the temporary is made, and the
    // error text names that step.
    EXPECT_NE(missing.error().find("create temporary file"), std::string::npos);

    // A folder in the way of the rename: the old content stays and no temporary is left.
    fs::create_directory(dir.path() / "taken");
    fs::create_directory(dir.path() / "taken" / "inner");
    // Renaming a file over a folder that is not empty fails, so the error names the replace step.
    auto blocked = qv::write_file_atomic(dir.path() / "taken", "x");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("replace file"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // Two entries, kb.json and taken, show that the failed write removed its temporary.
    EXPECT_EQ(entries, 2u);
}

TEST(Guarded, SerialisesAccess) {
    qv::Guarded<std::vector<int>> values;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&values, t] {
            // Every push_back goes through lock(), so the 4 x 1000 pushes from concurrent threads
            // must leave exactly 4000 entries.
            for (int i = 0; i < 1000; ++i) values.lock()->push_back(t);
        });
    }
    for (auto& th : threads) th.join();
    // with calls the function on the guarded value and returns what that function returns.
    EXPECT_EQ(values.with([](auto& v) { return v.size(); }), 4000u);
    EXPECT_EQ(values.copy().size(), 4000u);
}

TEST(Clock, ScaledAndManual) {
    using namespace std::chrono_literals;
    EXPECT_EQ(qv::system_clock().scaled(2s), std::chrono::steady_clock::duration(2s));
    // ScaledClock(100) divides durations by 100, so 2 s becomes 20 ms, while the system clock
    // leaves them unchanged.
    EXPECT_EQ(qv::ScaledClock(100).scaled(2s), std::chrono::steady_clock::duration(20ms));
    qv::ManualClock manual;
    const auto start = manual.now();
    manual.set_wall(std::chrono::system_clock::time_point(1000s));
    manual.advance(5s);
    // advance moves the steady time and the wall time together: 5 s after setting the wall to 1000
    // s, the wall reads 1005 s.
    EXPECT_EQ(manual.now() - start, std::chrono::steady_clock::duration(5s));
    EXPECT_EQ(manual.wall_now(), std::chrono::system_clock::time_point(1005s));
}

}  // namespace
