// Video covers from the real ffmpeg on the search path, and from fakes that misbehave.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/test_paths.hpp"
#include "media/thumbnail.hpp"

namespace fs = std::filesystem;

namespace {

using namespace qv::app;
using namespace std::chrono_literals;

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, and
// process_gone reads that as a process that no longer exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a shell script that stands in for ffmpeg. owner_all replaces every permission bit, so the
// owner can read, write and run it, which is all the exec from bin() needs.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// Gone, or a zombie nobody reaped yet: either way it runs no more.
bool process_gone(pid_t pid) {
    // A pid with no /proc entry gives an empty read here, so it counts as gone.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The command name sits in parentheses and may itself contain ')', so the last ')' is used.
    // The state letter comes two characters after it, past a space: in "123 (sh) Z ..." close is 7
    // and stat[9] is 'Z'.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// HOME points at a fresh temp dir, so covers land in thumbs() beneath it. tools_ holds the videos,
// the fake scripts and the bin folder that tests pass as the search path.
class VideoThumbnail : public ::testing::Test {
  protected:
    VideoThumbnail() {
        ::setenv("HOME", home_.path().c_str(), 1);  // each test runs in its own process
        // bin() is created empty, so a test that writes no fake still gets a search path with no
        // ffmpeg in it.
        fs::create_directories(bin());
    }
    fs::path bin() const { return tools_.path() / "bin"; }
    fs::path thumbs() const { return home_.path() / ".Quorvane" / "thumb-video"; }

    // A tiny real video, made by the ffmpeg under test.
    fs::path make_video(const std::string& name) {
        const fs::path out = tools_.path() / name;
        // The lavfi colour source makes 0.2 seconds of 32x32 red, written as mp4. The single
        // quotes stop the shell from splitting the path.
        const std::string cmd = "ffmpeg -v error -nostdin -f lavfi -i color=c=red:s=32x32:d=0.2 -pix_fmt yuv420p -f mp4 '" +
                                out.string() + "'";
        // EXPECT rather than ASSERT, because this helper returns a value. A failure still reports
        // the command that was run.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }

    qv::test::TempDir home_;
    qv::test::TempDir tools_;
};

TEST_F(VideoThumbnail, RealFfmpegWritesTheFirstFrameAsPng) {
    // The upper-case extension still yields a cover, so the extension check here does not depend
    // on case.
    const fs::path video = make_video("clip.MP4");
    auto cover = first_video_frame_to_file(video.string());
    ASSERT_TRUE(cover.has_value());
    EXPECT_EQ(fs::path(*cover).parent_path(), thumbs());
    EXPECT_EQ(fs::path(*cover).extension(), ".png");
    // A 36-character stem shows the name is not taken from the video's own name, "clip".
    EXPECT_EQ(fs::path(*cover).stem().string().size(), 36u);
    // The cover begins with the PNG file signature.
    EXPECT_TRUE(slurp(*cover).starts_with("\x89PNG\r\n\x1A\n"));

    // Two saves, two files: nothing is reused.
    auto again = resolve_video_thumb({video.string(), "/nowhere/second.mp4"}, {});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], *cover);
}

TEST_F(VideoThumbnail, NoCoverWhenFfmpegCannotOrMayNotReadIt) {
    // The real video is placed beside the playlist, so its "file real.mp4" line would resolve. A
    // cover here would mean the concat format had been read.
    const fs::path video = make_video("real.mp4");
    // A playlist dressed as a video would make ffmpeg read the real video beside it.
    const fs::path playlist = tools_.path() / "playlist.mp4";
    std::ofstream(playlist) << "ffconcat version 1.0\nfile real.mp4\n";
    EXPECT_FALSE(first_video_frame_to_file(playlist.string()).has_value());

    // Each case below must fail without a cover: unreadable content, a missing file, and a folder
    // named like a video.
    const fs::path garbage = tools_.path() / "broken.mkv";
    std::ofstream(garbage) << "not a video";
    EXPECT_FALSE(first_video_frame_to_file(garbage.string()).has_value());
    EXPECT_FALSE(first_video_frame_to_file(tools_.path().string() + "/missing.mp4").has_value());
    const fs::path folder = tools_.path() / "folder.mp4";
    fs::create_directory(folder);
    EXPECT_FALSE(first_video_frame_to_file(folder.string()).has_value());
    // Up to the NUL it names the real video, which ffmpeg would read.
    EXPECT_FALSE(first_video_frame_to_file(video.string() + std::string(1, '\0') + ".mp4").has_value());

    // A search path without ffmpeg.
    EXPECT_FALSE(first_video_frame_to_file(video.string(), {.search_path = bin().string()}).has_value());
    // When ffmpeg cannot be found, resolve_video_thumb gives an empty list, not an error.
    EXPECT_TRUE(resolve_video_thumb({video.string()}, {}, {.search_path = bin().string()}).empty());
    // No failed attempt may leave a file behind; the thumbs folder may be absent or empty.
    EXPECT_FALSE(fs::exists(thumbs()) && !fs::is_empty(thumbs()));
}

TEST_F(VideoThumbnail, CoversAreOnlyTakenWhenNoneWasChosen) {
    const fs::path calls = tools_.path() / "calls";
    // The fake appends its arguments to calls and prints PNGDATA on stdout. The stdout bytes
    // become the cover file.
    write_script(bin() / "ffmpeg", "echo \"$@\" >> '" + calls.string() + "'\nprintf PNGDATA\n");
    const FrameExtraction fake{.search_path = bin().string()};
    const fs::path a = tools_.path() / "a.mp4", b = tools_.path() / "b.webm", jpg = tools_.path() / "c.jpg";
    for (const auto& p : {a, b, jpg}) std::ofstream(p) << "x";

    // A chosen cover is returned unchanged, and ffmpeg is not run.
    EXPECT_EQ(resolve_video_thumb({a.string()}, {"/chosen.png"}, fake), std::vector<std::string>{"/chosen.png"});
    // The first file is a jpg, so nothing is produced even though a.mp4 follows.
    EXPECT_TRUE(resolve_video_thumb({jpg.string(), a.string()}, {}, fake).empty());
    EXPECT_TRUE(resolve_video_thumb({}, {}, fake).empty());
    // The calls file is absent, which proves none of the three calls above ran ffmpeg.
    EXPECT_FALSE(fs::exists(calls));

    auto cover = resolve_video_thumb({a.string(), b.string()}, {}, fake);
    ASSERT_EQ(cover.size(), 1u);
    // The cover holds exactly what ffmpeg wrote to stdout.
    EXPECT_EQ(slurp(cover[0]), "PNGDATA");
    // Only the first file is tried, with the arguments that keep ffmpeg to that one file.
    EXPECT_EQ(slurp(calls), "-nostdin -protocol_whitelist file -format_whitelist mov,mp4,m4a,3gp,3g2,mj2,avi,matroska,webm "
                            "-i file:" + a.string() + " -vframes 1 -f image2 -vcodec png -\n");
}

TEST_F(VideoThumbnail, ARunThatNeverEndsIsKilledWithAllItStarted) {
    const fs::path pids = tools_.path() / "pids";
    // The fake records its own pid and the pid of a background sleep, prints some output, then
    // loops forever. Both processes must be ended, not just the one that was started.
    write_script(bin() / "ffmpeg", "echo $$ > '" + pids.string() + "'\nsleep 1000 &\necho $! >> '" + pids.string() +
                                       "'\nprintf partial\nwhile :; do sleep 1; done\n");
    const fs::path video = tools_.path() / "v.mp4";
    std::ofstream(video) << "x";
    const auto started = std::chrono::steady_clock::now();
    // The limit is cut to 300ms so the test does not wait for the 30-second default.
    auto cover = first_video_frame_to_file(video.string(), {.search_path = bin().string(), .limit = 300ms});
    EXPECT_FALSE(cover.has_value()) << "a killed run gives no cover, even with output";
    // Five seconds leaves room for a slow machine, but proves the call did not wait for the
    // endless loop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    std::istringstream in(slurp(pids));
    pid_t leader = 0, child = 0;
    // The leader's pid is the first line of the file; the background child's is the second.
    ASSERT_TRUE(in >> leader >> child);
    // Kill and reap may lag behind the call's return, so this polls up to 100 × 20ms = 2 seconds.
    for (int i = 0; i < 100 && !(process_gone(leader) && process_gone(child)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_gone(leader));
    EXPECT_TRUE(process_gone(child));
}

TEST_F(VideoThumbnail, SlowButFinishedRunsKeepTheirFrameWithinThirtySeconds) {
    // Thirty seconds is the default limit.
    EXPECT_EQ(FrameExtraction{}.limit, std::chrono::milliseconds(30s));
    // The output arrives after one second and the status is non-zero, yet the frame is kept.
    write_script(bin() / "ffmpeg", "sleep 1\nprintf LATEFRAME\nexit 3\n");  // the exit status is not looked at
    const fs::path video = tools_.path() / "v.mov";
    std::ofstream(video) << "x";
    auto cover = first_video_frame_to_file(video.string(), {.search_path = bin().string()});
    ASSERT_TRUE(cover.has_value());
    EXPECT_EQ(slurp(*cover), "LATEFRAME");

    // The fake prints a frame and then kills itself with SIGKILL. A run ended by a signal gives no
    // cover, even with output.
    write_script(bin() / "ffmpeg", "printf FRAME\nkill -9 $$\n");
    EXPECT_FALSE(first_video_frame_to_file(video.string(), {.search_path = bin().string()}).has_value());
}

}  // namespace
