/*
 * Tests system information and the `open_data_dir` command. `os_release_value` reads one key from
 * os-release text, and `collect` tries a list of release files, falling back to "Unknown". The
 * `get_system_info` command returns the same record synchronously as a five-key object.
 * `open_data_dir` checks `<home>/.Quorvane` before handing it to the opener. The RecordingOpener
 * keeps opened paths and can be made to fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/parsed_result.hpp"
#include "shell/testing/recording_opener.hpp"
#include "commands/registry.hpp"
#include "commands/system.hpp"
#include "shell/plugins/opener.hpp"
#include "sysinfo/system_info.hpp"

namespace fs = std::filesystem;
using qv::sysinfo::SystemInfo;

namespace {

using qv::shell::testing::RecordingOpener;

class SystemInfoHome : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep folders apart between parallel runs; the folder is
        // cleared before and after each test.
        home = fs::temp_directory_path() /
               ("qv-sysinfo-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(home); }

    void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

    fs::path home;
    RecordingOpener opener;
};

// Empty on success; otherwise the error as IPC text, which is a quoted JSON string.
std::string message_of(const qv::app::AppResult<void>& r) { return r ? "" : r.error().to_ipc_error(); }

}  // namespace

TEST(SystemInfo, OsReleaseValuesAreUnquoted) {
    // Covers double and single quotes, a bare value, a longer key sharing a prefix, a CRLF line
    // end and escaped quotes.
    const std::string text = "NAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nID=debian\nNAME_X=nope\r\nPRETTY=\"a \\\"b\\\"\"\n";
    EXPECT_EQ(qv::sysinfo::os_release_value(text, "NAME"), "Debian GNU/Linux");
    EXPECT_EQ(qv::sysinfo::os_release_value(text, "VERSION_ID"), "12");
    EXPECT_EQ(qv::sysinfo::os_release_value(text, "ID"), "debian");
    EXPECT_EQ(qv::sysinfo::os_release_value(text, "PRETTY"), "a \"b\"");
    // A missing key gives an empty string.
    EXPECT_EQ(qv::sysinfo::os_release_value(text, "VERSION"), "");
}

TEST_F(SystemInfoHome, SystemInfoFromAReleaseFileAndWithoutOne) {
    write(home / "os-release", "NAME=Testix\nVERSION_ID=\"7.1\"\n");
    // The first path does not exist, so the second one is read.
    const SystemInfo info = qv::sysinfo::collect({home / "missing", home / "os-release"});
    EXPECT_EQ(info.os_name, "Testix");
    EXPECT_EQ(info.os_version, "7.1");
    EXPECT_EQ(info.arch, "x86_64");
    EXPECT_GE(info.cpu_count, 1u);
    EXPECT_FALSE(info.hostname.empty());

    const SystemInfo bare = qv::sysinfo::collect({home / "missing"});
    EXPECT_EQ(bare.os_name, "Unknown");
    EXPECT_EQ(bare.os_version, "Unknown");
    EXPECT_EQ(bare.arch, "x86_64");

    write(home / "partial", "ID=x\n");
    // A file with neither key still gives "Unknown" for each.
    EXPECT_EQ(qv::sysinfo::collect({home / "partial"}).os_version, "Unknown");
}

TEST(SystemInfo, CommandAnswersTheRecordSynchronously) {
    const qv::app::CommandRegistry reg = qv::app::make_command_registry();
    const auto* row = qv::app::find_command("get_system_info");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->synchronous);
    EXPECT_FALSE(reg.is_placeholder("get_system_info"));
    EXPECT_FALSE(reg.is_placeholder("open_data_dir"));

    qv::app::AppState state;
    auto out = qv::test::parsed(reg.invoke(*row, "{}", state));
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->is_object());
    // Five keys: `os_name`, `os_version`, `arch`, `cpu_count` and `hostname`.
    EXPECT_EQ(out->size(), 5u);
    EXPECT_EQ((*out)["arch"], "x86_64");
    EXPECT_TRUE((*out)["cpu_count"].is_number_unsigned());
    for (const char* key : {"os_name", "os_version", "hostname"}) {
        ASSERT_TRUE((*out)[key].is_string()) << key;
        EXPECT_FALSE((*out)[key].get<std::string>().empty()) << key;
    }
    // Serialization puts `os_name` first.
    EXPECT_EQ(qv::json::write(qv::sysinfo::collect({})).find("{\"os_name\":"), 0u);
}

TEST_F(SystemInfoHome, OpenDataDirChecksThenOpens) {
    // Missing: an error, and the folder is not created.
    EXPECT_EQ(message_of(qv::app::open_data_dir(home, opener)), "\"数据目录不存在\"");
    EXPECT_FALSE(fs::exists(home / ".Quorvane"));
    EXPECT_TRUE(opener.opened.empty());

    EXPECT_EQ(message_of(qv::app::open_data_dir(std::nullopt, opener)), "\"无法获取用户主目录\"");

    // A dangling symlink counts as missing.
    fs::create_symlink(home / "nowhere", home / ".Quorvane");
    EXPECT_EQ(message_of(qv::app::open_data_dir(home, opener)), "\"数据目录不存在\"");
    fs::remove(home / ".Quorvane");

    // A plain file passes the check and is passed to the opener, which is why two paths are
    // recorded below.
    write(home / ".Quorvane", "a plain file");
    EXPECT_TRUE(qv::app::open_data_dir(home, opener));
    fs::remove(home / ".Quorvane");

    fs::create_directory(home / ".Quorvane");
    ASSERT_TRUE(qv::app::open_data_dir(home, opener));
    ASSERT_EQ(opener.opened.size(), 2u);
    EXPECT_EQ(opener.opened.back(), (home / ".Quorvane").string());
}

TEST_F(SystemInfoHome, OpenDataDirReportsAHandlerThatCannotStart) {
    fs::create_directory(home / ".Quorvane");
    // The opener's failure text is appended to the error.
    opener.fail_with = "no file manager";
    EXPECT_EQ(message_of(qv::app::open_data_dir(home, opener)), "\"打开数据目录失败: no file manager\"");
}
