/*
 * Checks how sidecar binaries are located and how the override version record is kept, with HOME
 * pointed at a fresh temporary folder by the TempHome fixture. Each test builds search roots under
 * a second temporary install folder, plants files with touch, and calls resolve_binary. The tests
 * show the search order: an override in HOME/.Quorvane/bin when versions.json records a qualifying
 * version, then the target-suffixed name, the plain name and .exe in the executable folder, then a
 * MacOS folder beside the resources, then the source tree's bin folder. Other tests cover writing,
 * reading and removing versions.json.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/test_paths.hpp"
#include "server/binary_path.hpp"

namespace fs = std::filesystem;
using qv::app::SearchRoots;
using qv::app::SidecarKind;

namespace {

// Points HOME at a temporary folder for one test.
class TempHome : public ::testing::Test {
  protected:
    void SetUp() override {
        // An unset HOME leaves saved_ empty, so TearDown unsets it again instead of setting it to
        // an empty string.
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // This is the override folder the tests expect every override path to sit in; it follows HOME,
    // so it differs for each test.
    fs::path bin() const { return home_.path() / ".Quorvane" / "bin"; }
    static void touch(const fs::path& p) {
        // Parent folders are created first because planted binaries sit several levels deep; only
        // content is written and no mode is set, yet resolve_binary still finds such files in
        // these tests.
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
    }
    void write_versions(const std::string& text) const {
        // The default open mode truncates, so each case in the loop sees only its own record.
        fs::create_directories(bin());
        std::ofstream(bin() / "versions.json") << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    qv::test::TempDir home_;
    qv::test::TempDir install_;
    std::optional<std::string> saved_;

    SearchRoots roots() const {
        // The fields are the resource folder, the executable folder and the source folder; the
        // source folder is left empty, so its bin folder is searched only when a test sets it.
        return SearchRoots{install_.path() / "share" / "resources", install_.path() / "exe", std::nullopt};
    }
};

using SidecarBinaryPath = TempHome;

TEST_F(SidecarBinaryPath, PathsHangOffTheHomeFolder) {
    EXPECT_EQ(qv::app::override_dir(), bin());
    EXPECT_EQ(qv::app::staging_dir(), bin() / ".staging");
    EXPECT_EQ(qv::app::override_binary_path(SidecarKind::Kb), bin() / "quorvane_kb-x86_64-unknown-linux-gnu");
    // The suffix is the Linux x86-64 target triple, joined to the sidecar name with a hyphen.
    EXPECT_EQ(qv::app::suffixed_name(SidecarKind::Server), "quorvane_server-x86_64-unknown-linux-gnu");
}

TEST_F(SidecarBinaryPath, OverrideChosenByRecordedVersion) {
    // record is written as versions.json; each flag says whether that sidecar resolves to its
    // override rather than the executable-folder copy.
    struct Case {
        const char* record;
        bool server_override;
        bool kb_override;
    };
    // The expectations show the value is trimmed and may carry leading v characters and build
    // metadata after +. A pre-release of 2.3.7 falls short for the server yet qualifies for kb,
    // and a two-part or non-numeric version never qualifies. Any non-string value, or text that
    // does not parse, discards the whole record.
    const Case cases[] = {
        {R"({"quorvane_server": "  v2.3.7 "})", true, false},  // equal to the baseline
        {R"({"quorvane_server": "2.3.7-beta.1", "quorvane_kb": "2.3.7-beta.1"})", false, true},
        {R"({"quorvane_server": "2.3.7+build5"})", true, false},
        {R"({"quorvane_server": "2.4"})", false, false},
        {R"({"quorvane_server": "latest"})", false, false},
        {R"({"quorvane_server": "VV2.4.0"})", true, false},
        {R"({"quorvane_server": "2.3.6", "quorvane_kb": "9.0.0"})", false, true},
        {R"({"quorvane_server": "9.0.0", "quorvane_kb": 3})", false, false},  // a number spoils it all
        {R"(not json)", false, false},
    };
    // Both the executable-folder copy and the override exist for each sidecar, so the record alone
    // decides which one is chosen.
    touch(roots().executable_dir.value() / "quorvane_server");
    touch(roots().executable_dir.value() / "quorvane_kb");
    touch(*qv::app::override_binary_path(SidecarKind::Server));
    touch(*qv::app::override_binary_path(SidecarKind::Kb));
    for (const auto& c : cases) {
        write_versions(c.record);
        auto server = qv::app::resolve_binary(roots(), SidecarKind::Server);
        auto kb = qv::app::resolve_binary(roots(), SidecarKind::Kb);
        // A fallback always exists, so resolution must succeed; the record text is streamed into
        // the failure message to name the case.
        ASSERT_TRUE(server && kb) << c.record;
        EXPECT_EQ(*server == *qv::app::override_binary_path(SidecarKind::Server), c.server_override) << c.record;
        EXPECT_EQ(*kb == *qv::app::override_binary_path(SidecarKind::Kb), c.kb_override) << c.record;
    }
}

TEST_F(SidecarBinaryPath, QualifyingRecordWithoutFileFallsBackSilently) {
    // The record qualifies for kb, but no override file is planted, so resolution must move on to
    // the executable folder without logging the skipped override.
    write_versions(R"({"quorvane_kb": "3.0.0"})");
    touch(roots().executable_dir.value() / "quorvane_kb.exe");
    std::vector<std::string> logged;
    auto kb = qv::app::resolve_binary(roots(), SidecarKind::Kb, [&](const std::string& l) { logged.push_back(l); });
    ASSERT_TRUE(kb);
    EXPECT_EQ(*kb, roots().executable_dir.value() / "quorvane_kb.exe");
    EXPECT_TRUE(logged.empty());
}

TEST_F(SidecarBinaryPath, SuffixedNameBeforePlainAndBundleFolder) {
    auto r = roots();
    // With only the bundle copy present, resource/../MacOS is used; the expected path shows the ..
    // comes back resolved.
    touch(*r.resource_dir / ".." / "MacOS" / "quorvane_server");
    auto found = qv::app::resolve_binary(r, SidecarKind::Server);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, install_.path() / "share" / "MacOS" / "quorvane_server");
    // Adding suffixed and plain copies to the executable folder makes the suffixed one win over
    // both the plain name and the bundle copy.
    touch(*r.executable_dir / "quorvane_server-x86_64-unknown-linux-gnu");
    touch(*r.executable_dir / "quorvane_server");
    EXPECT_EQ(qv::app::resolve_binary(r, SidecarKind::Server).value(),
              *r.executable_dir / "quorvane_server-x86_64-unknown-linux-gnu");
}

TEST_F(SidecarBinaryPath, NothingFoundListsCandidatesInOrder) {
    auto r = roots();
    r.source_dir = install_.path() / "src";
    // A directory named like the binary is passed over, so every candidate fails and all of them
    // get listed.
    fs::create_directories(*r.executable_dir / "quorvane_kb");  // a folder is no executable
    std::vector<std::string> logged;
    auto kb = qv::app::resolve_binary(r, SidecarKind::Kb, [&](const std::string& l) { logged.push_back(l); });
    ASSERT_FALSE(kb);
    EXPECT_EQ(kb.error(), "知识库外部组件缺失，请重新安装应用");
    // The user-facing error stays short, while the single log line carries the full candidate
    // list.
    ASSERT_EQ(logged.size(), 1u);
    // The expected order is the executable folder (suffixed, plain, .exe), then the bundle folder
    // and the source bin folder with suffixed and plain only, all joined by a comma and a space.
    const std::string e = r.executable_dir->string(), b = (install_.path() / "share" / "MacOS").string(),
                      s = (install_.path() / "src" / "bin").string();
    const std::string t = "quorvane_kb-x86_64-unknown-linux-gnu";
    EXPECT_EQ(logged[0], "quorvane_kb binary not found, tried: " + e + "/" + t + ", " + e + "/quorvane_kb, " + e +
                             "/quorvane_kb.exe, " + b + "/" + t + ", " + b + "/quorvane_kb, " + s + "/" + t + ", " +
                             s + "/quorvane_kb");

    SearchRoots none{r.resource_dir, std::nullopt, std::nullopt};
    // An unusable resource folder comes back verbatim as resolve_binary's error, and nothing
    // further is logged.
    none.resource_dir = std::unexpected(std::string("no resources"));
    auto failed = qv::app::resolve_binary(none, SidecarKind::Server, [&](const std::string& l) { logged.push_back(l); });
    EXPECT_EQ(failed.error(), "no resources");
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(SidecarBinaryPath, VersionRecordWrittenPrettyAndRemoved) {
    // Removing from an absent record succeeds without creating the file.
    EXPECT_TRUE(qv::app::remove_override_version("quorvane_kb"));
    EXPECT_FALSE(fs::exists(bin() / "versions.json"));  // nothing to remove: nothing written

    ASSERT_TRUE(qv::app::set_override_version("quorvane_kb", "2.4.0"));  // creates the folders
    // Output is pretty-printed with two-space indentation and has no trailing newline.
    EXPECT_EQ(read(bin() / "versions.json"), "{\n  \"quorvane_kb\": \"2.4.0\"\n}");
    // Quotes inside a value are escaped on write and come back intact on read.
    ASSERT_TRUE(qv::app::set_override_version("quorvane_kb", "v2.5.0 \"x\""));
    ASSERT_TRUE(qv::app::set_override_version("quorvane_server", "2.3.9"));
    auto versions = qv::app::read_override_versions();
    EXPECT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions["quorvane_kb"], "v2.5.0 \"x\"");
    EXPECT_EQ(versions["quorvane_server"], "2.3.9");

    ASSERT_TRUE(qv::app::remove_override_version("quorvane_kb"));
    ASSERT_TRUE(qv::app::remove_override_version("quorvane_server"));
    // Removing the last entries leaves an empty object rather than deleting the file, and no
    // temporary file is left behind.
    EXPECT_EQ(read(bin() / "versions.json"), "{}");
    EXPECT_FALSE(fs::exists(bin() / "versions.json.tmp"));
}

TEST_F(SidecarBinaryPath, WriteIntoMissingFolderFails) {
    // Unlike set_override_version, this call takes the folder explicitly and does not create it,
    // so writing into a missing folder fails with a prefixed message.
    auto w = qv::app::write_override_versions(home_.path() / "absent", {{"quorvane_kb", "1.0.0"}});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("写入版本表失败: ")) << w.error();
}

}  // namespace
