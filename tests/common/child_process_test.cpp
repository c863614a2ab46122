/*
 * Checks the test fixture that runs a program with arguments and extra environment variables.
 * read_line gives stdout lines, including an unterminated last line, and nullopt when none comes
 * in time. wait gives the exit code, or the negated signal number, or nullopt while the program
 * still runs.
 */
#include "fixtures/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

using namespace std::chrono_literals;

TEST(ChildProcessFixture, ReadsLinesStatusAndStderr) {
    qv::test::ChildProcess sh("/bin/sh", {"-c", "echo one; printf 'two\\nthr'; echo oops >&2; exit 3"},
                              {{"QV_FIXTURE", "x"}});
    EXPECT_EQ(sh.read_line(5s), "one");
    EXPECT_EQ(sh.read_line(5s), "two");
    EXPECT_EQ(sh.read_line(5s), "thr");
    EXPECT_EQ(sh.read_line(200ms), std::nullopt);
    EXPECT_EQ(sh.wait(5s), 3);
    EXPECT_NE(sh.stderr_text().find("oops"), std::string::npos);
}

TEST(ChildProcessFixture, SignalEndsAProgramThatIsStillRunning) {
    qv::test::ChildProcess sleeper("/bin/sleep", {"30"});
    // Still running after 100ms, so there is no status yet.
    EXPECT_EQ(sleeper.wait(100ms), std::nullopt);
    sleeper.signal(SIGTERM);
    EXPECT_EQ(sleeper.wait(5s), -SIGTERM);
}

}  // namespace
