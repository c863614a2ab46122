// The editor's local text files, in a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command_table.hpp"
#include "commands/editor.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/test_paths.hpp"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode, so CR, LF and bytes that are not valid UTF-8 come back exactly as stored.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masks with 07777 so only the permission, setuid, setgid and sticky bits remain. That lets a test
// compare against a plain literal such as 0750 without the file-type bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Each test gets a fresh temporary folder, a fresh AppState and a registry with the editor
// commands installed over the placeholders. The helpers reach those commands by name through the
// registry, with JSON-encoded argument strings, just as an outside caller would.
class TextFiles : public ::testing::Test {
  protected:
    TextFiles() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_editor_commands(registry_);
    }
    std::expected<json, std::string> read(const fs::path& path) {
        return call("read_text_file_utf8", json({{"path", path.string()}}).dump());
    }
    std::expected<json, std::string> write(const fs::path& path, const std::string& content) {
        return call("write_text_file_utf8", json({{"path", path.string()}, {"content", content}}).dump());
    }
    // find_command is dereferenced unchecked, so the name must be registered. A failure arrives as
    // a JSON string literal and is parsed down to its plain text. A success is parsed as JSON:
    // read gives the file text as a JSON string, and write gives null.
    std::expected<json, std::string> call(const char* name, const std::string& args) {
        auto r = registry_.invoke(*qv::app::find_command(name), args, state_);
        if (!r) return std::unexpected(json::parse(r.error()).get<std::string>());
        return r->parse();
    }
    fs::path at(const std::string& name) const { return dir_.path() / name; }

    // File and folder modes do not bind the superuser, so a write that must meet them runs as an
    // ordinary user when the tests run as root; that user owns `folder` and its "doc.md" ("old").
    std::pair<fs::path, std::optional<uid_t>> users_file(const std::string& folder) {
        // A user id is chosen only when the effective uid is 0. Otherwise the write runs as the
        // current user, who already owns everything created here.
        std::optional<uid_t> user;
        if (::geteuid() == 0) user = 65534;
        // Opens the temporary folder to others so that the other user can reach the folder inside
        // it.
        fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
        fs::create_directory(at(folder));
        const fs::path doc = at(folder) / "doc.md";
        std::ofstream(doc) << "old";
        if (user) {
            EXPECT_EQ(::chown(at(folder).c_str(), *user, *user), 0);
            EXPECT_EQ(::chown(doc.c_str(), *user, *user), 0);
        }
        return {doc, user};
    }

    qv::test::TempDir dir_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

// Covers an empty file, a single byte that is not valid UTF-8, a byte-order mark with CRLF, a
// directory, an empty path and a path under a missing folder.
TEST_F(TextFiles, Reading) {
    std::ofstream(at("empty.md"));
    std::ofstream(at("latin1.txt")) << "\xE9";
    std::ofstream(at("bom.md")) << "\xEF\xBB\xBF# t\r\n";
    EXPECT_EQ(*read(at("empty.md")), json(""));
    EXPECT_EQ(read(at("latin1.txt")).error(), "参数无效: 文件不是有效的 UTF-8 文本");
    EXPECT_EQ(*read(at("bom.md")), json("\xEF\xBB\xBF# t\r\n"));  // U+FEFF and CRLF kept
    EXPECT_TRUE(read(dir_.path()).error().starts_with("读取文件失败: ")) << read(dir_.path()).error();
    // An empty path gets the not-found text with nothing after the separator.
    EXPECT_EQ(read("").error(), "文件未找到: ");
    EXPECT_EQ(read(at("no/such.md")).error(), "文件未找到: " + at("no/such.md").string());
}

TEST_F(TextFiles, WritingReplacesTheWholeFile) {
    // Writing empty content still creates a zero-byte regular file, and a successful write returns
    // JSON null.
    ASSERT_TRUE(write(at("new.md"), "")->is_null());
    EXPECT_TRUE(fs::is_regular_file(at("new.md")));
    EXPECT_EQ(fs::file_size(at("new.md")), 0u);

    std::ofstream(at("long.md")) << "a much longer old text";
    // The new text is shorter than the old one, so a leftover tail would show in the slurp below.
    ASSERT_TRUE(write(at("long.md"), "short\r\n").has_value());
    EXPECT_EQ(slurp(at("long.md")), "short\r\n");

    // Failures read as a plain write's would: the system's text and nothing of how it was done.
    auto missing = write(at("no/dir/x.md"), "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "写入文件失败: No such file or directory");
    // The write creates no missing parent folders.
    EXPECT_FALSE(fs::exists(at("no")));

    EXPECT_EQ(write(dir_.path(), "x").error(), "写入文件失败: Is a directory");
    // Nothing half-written is left beside the files.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

TEST_F(TextFiles, ModeAndLinkAreKept) {
    std::ofstream(at("script.sh")) << "old";
    // The write must keep the 0750 mode it finds rather than apply a default.
    fs::permissions(at("script.sh"), static_cast<fs::perms>(0750));
    ASSERT_TRUE(write(at("script.sh"), "new").has_value());
    EXPECT_EQ(mode_of(at("script.sh")), 0750u);

    fs::create_directory(at("real"));
    std::ofstream(at("real/target.md")) << "old";
    // Writing through the symlink must change the target's contents and leave the link itself a
    // link.
    fs::create_symlink(at("real/target.md"), at("link.md"));
    ASSERT_TRUE(write(at("link.md"), "through the link").has_value());
    EXPECT_TRUE(fs::is_symlink(at("link.md")));
    EXPECT_EQ(slurp(at("real/target.md")), "through the link");
}

// Runs `fn` in a child process (optionally as another user); true when it returned true.
template <class F>
bool in_child(F fn, std::optional<uid_t> as_user = std::nullopt) {
    const pid_t child = ::fork();
    // A failed fork counts the same as a failed check.
    if (child < 0) return false;
    if (child == 0) {
        // setgid must come before setuid, because once the uid is no longer root the group change
        // would be refused. Exit status 2 (failed switch) and 1 (fn returned false) both read as
        // false in the parent.
        if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(2);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    // Only a normal exit with status 0 counts as success, so a child killed by a signal reads as
    // false.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(TextFiles, AFailedWriteLeavesTheOldFileWhole) {
    // A write that fails part-way (here: a file size limit) must not cut the old file short.
    std::ofstream(at("keep.md")) << "the old contents";
    const fs::path target = at("keep.md");
    EXPECT_TRUE(in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The 4-byte limit stops the 1000-byte write part-way. It is set only in the child, so the
        // test process keeps its own limit.
        struct rlimit limit {4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return !qv::app::replace_text_file(target, std::string(1000, 'n')).has_value();
    })) << "the write should have failed";
    EXPECT_EQ(slurp(target), "the old contents");
}

TEST_F(TextFiles, AReadOnlyFileIsRefusedAndKept) {
    const auto [doc, user] = users_file("mine");
    // For the non-root user, 0444 makes the file itself refuse writes. The mode must still be 0444
    // afterwards.
    fs::permissions(doc, static_cast<fs::perms>(0444));
    EXPECT_TRUE(in_child(
        [&] {
            auto r = write(doc, "new");
            return !r && r.error() == "写入文件失败: Permission denied";
        },
        user));
    EXPECT_EQ(slurp(doc), "old");
    EXPECT_EQ(mode_of(doc), 0444u);
    // The first entry listed must be doc; any extra entry created during the attempt could come
    // first.
    EXPECT_EQ(fs::directory_iterator(at("mine"))->path(), doc);  // nothing else was made there
}

TEST_F(TextFiles, AFolderThatTakesNoNewNamesIsWrittenInPlace) {
    const auto [doc, user] = users_file("locked");
    // With mode 0555 no new name can be made in the folder, yet the write must still succeed on
    // the file that is already there.
    fs::permissions(at("locked"), static_cast<fs::perms>(0555));
    EXPECT_TRUE(in_child([&] { return qv::app::replace_text_file(doc, "new").has_value(); }, user));
    // Puts the folder's write bit back before the checks.
    fs::permissions(at("locked"), static_cast<fs::perms>(0755));
    EXPECT_EQ(slurp(doc), "new");
    EXPECT_EQ(fs::directory_iterator(at("locked"))->path(), doc);  // nothing else was made there
}

}  // namespace
