/*
 * Checks that the user data directory follows HOME when it is absolute, and otherwise still comes
 * out absolute with the same final folder. ScopedHome swaps HOME for one scope and restores it on
 * destruction, so each test leaves the environment as it found it.
 */
#include "util/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

class ScopedHome {
public:
    explicit ScopedHome(const char* value) {
        // An unset HOME is remembered as an empty optional, so the destructor unsets it again
        // rather than setting it to an empty string.
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value) setenv("HOME", value, 1); else unsetenv("HOME");
    }
    ~ScopedHome() {
        if (old_) setenv("HOME", old_->c_str(), 1); else unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

TEST(DataDir, FollowsHome) {
    ScopedHome home("/tmp/some-user");
    EXPECT_EQ(qv::user_data_dir(), std::filesystem::path("/tmp/some-user/.Quorvane"));
}

TEST(DataDir, RelativeOrMissingHomeFallsBackToTheAccount) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        ScopedHome home(value);
        auto dir = qv::user_data_dir();
        ASSERT_TRUE(dir.has_value());
        EXPECT_TRUE(dir->is_absolute());
        EXPECT_EQ(dir->filename(), ".Quorvane");
    }
}

}  // namespace
