/*
 * Tests the XDG autostart support. autostart_dir picks the folder from XDG_CONFIG_HOME or from
 * HOME, XdgAutostart writes and removes a .desktop entry named after the application, and
 * desktop_exec_quote turns the program path into the Exec value. ScopedEnv points environment
 * variables at temporary folders for one test or loop pass and puts the old values back
 * afterwards.
 */
#include "shell/plugins/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "fixtures/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using qv::shell::XdgAutostart;

// Reads the whole file in binary mode, so the exact bytes of the entry can be compared.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points an environment variable elsewhere for one test and puts it back.
class ScopedEnv {
  public:
    // The old value is saved before it is changed; a value of nullopt unsets the variable instead
    // of setting it.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Autostart, WritesAndRemovesARealEntryUnderXdgConfigHome) {
    qv::test::TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    ASSERT_EQ(qv::shell::autostart_dir(), dir.path() / "autostart");

    XdgAutostart autostart("Quorvane", "/opt/quorvane/bin/quorvane");
    const fs::path entry = dir.path() / "autostart" / "Quorvane.desktop";
    // A fresh folder holds no entry yet.
    ASSERT_EQ(autostart.is_enabled(), false);

    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Quorvane\n"
              "Comment=Quorvane startup script\n"
              "Exec=\"/opt/quorvane/bin/quorvane\"\n"
              "StartupNotify=false\n"
              "Terminal=false\n");
    // A second enable overwrites the file instead of failing because it already exists.
    ASSERT_TRUE(autostart.enable()) << "enabling twice replaces the entry";

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(autostart.disable()) << "an entry already gone is not an error";
}

// A relative XDG_CONFIG_HOME is ignored in the same way as an unset one.
TEST(Autostart, FolderFallsBackToHomeWhenXdgConfigHomeIsUnsetOrRelative) {
    qv::test::TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>(), std::optional<std::string>("rel/cfg")}) {
        ScopedEnv config("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(qv::shell::autostart_dir(), dir.path() / ".config" / "autostart");
    }
}

// A percent sign is doubled. A dollar sign, a double quote and a backslash each get a backslash,
// and then every backslash is doubled, so $ becomes two backslashes before $ and a lone backslash
// becomes four.
TEST(Autostart, ProgramPathIsQuotedForTheExecLine) {
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/bin/quorvane", "\"/usr/bin/quorvane\""},
        {"/home/a b/quorvane", "\"/home/a b/quorvane\""},
        {"/x/100%/q", "\"/x/100%%/q\""},
        {"/x/$HOME/q", "\"/x/\\\\$HOME/q\""},
        {"/x/a\"b", "\"/x/a\\\\\"b\""},
        {"/x/a\\b", "\"/x/a\\\\\\\\b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(qv::shell::desktop_exec_quote(c.program), std::optional<std::string>(c.exec));
    }
    // A newline has no quoted form, so no Exec value is given.
    EXPECT_EQ(qv::shell::desktop_exec_quote("/x/a\nb"), std::nullopt);
    XdgAutostart broken("Q", "/x/a\nb", fs::path("unused"));
    // A program path that can't be quoted makes enable fail.
    EXPECT_FALSE(broken.enable());
}

TEST(Autostart, UnwritableFolderIsAnError) {
    qv::test::TempDir dir;
    const fs::path blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    // A regular file stands where a parent folder is needed, so the entry's folder can't be
    // created.
    XdgAutostart autostart("Quorvane", "/usr/bin/quorvane", blocker / "autostart");
    auto enabled = autostart.enable();
    ASSERT_FALSE(enabled);
    EXPECT_FALSE(enabled.error().empty());
}

}  // namespace
