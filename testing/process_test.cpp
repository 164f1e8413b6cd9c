#include "testing/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "testing/error_matchers.h"

namespace tmtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

core::Result<RunResult> Shell(const std::string& script, ProcessOptions options = {}) {
  options.args = {"-c", script};
  return RunProcess("/bin/sh", std::move(options), seconds(10));
}

TEST(Process, CapturesOutputAndExitCode) {
  const struct {
    const char* script;
    ExitStatus status;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 0", {.code = 0}, "", ""},
      {"echo out; echo err >&2; exit 3", {.code = 3}, "out\n", "err\n"},
      {"printf 'a'; printf 'b' >&2; printf 'c'", {.code = 0}, "ac", "b"},
      {"kill -TERM $$", {.code = -1, .signal = SIGTERM}, "", ""},
      // Standard input is empty, so a reader ends at once.
      {"cat; echo done", {.code = 0}, "done\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto r = Shell(tc.script);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->out, tc.out);
    EXPECT_EQ(r->err, tc.err);
  }
}

TEST(Process, LargeOutputOnBothStreams) {
  // More than a pipe holds, on both streams at once: the reader must drain both.
  auto r = Shell(
      "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
      "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done");
  ASSERT_OK(r);
  EXPECT_EQ(r->out.size(), 3000u * 41);
  EXPECT_EQ(r->err.size(), 3000u * 41);
}

TEST(Process, Environment) {
  ::setenv("TM_PROCESS_TEST_INHERITED", "from-parent", 1);
  auto inherited = Shell("printf '%s|%s' \"$TM_PROCESS_TEST_INHERITED\" \"$TM_EXTRA\"",
                         {.env = {{"TM_EXTRA", "x y"}}});
  ASSERT_OK(inherited);
  EXPECT_EQ(inherited->out, "from-parent|x y");

  auto overridden = Shell("printf '%s' \"$TM_PROCESS_TEST_INHERITED\"",
                          {.env = {{"TM_PROCESS_TEST_INHERITED", "override"}}});
  ASSERT_OK(overridden);
  EXPECT_EQ(overridden->out, "override");

  auto cleared = Shell("printf '%s' \"${TM_PROCESS_TEST_INHERITED-unset}\"",
                       {.env = {{"ONLY", "1"}}, .clear_env = true});
  ASSERT_OK(cleared);
  EXPECT_EQ(cleared->out, "unset");
  ::unsetenv("TM_PROCESS_TEST_INHERITED");
}

TEST(Process, SignalsReachAHandler) {
  auto started =
      Process::Start("/bin/sh", {.args = {"-c",
                                          "trap 'echo got-term; exit 7' TERM; echo ready; "
                                          "while :; do sleep 0.01; done"}});
  ASSERT_OK(started);
  Process& p = **started;
  ASSERT_TRUE(p.WaitForOutput(Stream::kStdout, "ready", seconds(10))) << p.Stdout();
  EXPECT_FALSE(p.Wait(milliseconds(20)).has_value());  // still running
  ASSERT_OK(p.Signal(SIGTERM));
  const auto status = p.Wait(seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.code = 7}));
  EXPECT_EQ(p.Stdout(), "ready\ngot-term\n");
  // Once reaped, the pid may belong to another process: no more signals.
  EXPECT_FALSE(p.Signal(SIGTERM).ok());
}

// A test process that blocks or ignores a signal must not pass that on to the child.
TEST(Process, ChildStartsWithDefaultSignalHandling) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto started = Process::Start("/bin/sh", {.args = {"-c", "echo ready; exec sleep 30"}});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_OK(started);
  Process& p = **started;
  ASSERT_TRUE(p.WaitForOutput(Stream::kStdout, "ready", seconds(10)));
  ASSERT_OK(p.Signal(SIGTERM));
  const auto status = p.Wait(seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.code = -1, .signal = SIGTERM}));
}

TEST(Process, TimeOutsAndCleanup) {
  auto r =
      RunProcess("/bin/sh", {.args = {"-c", "echo partial; exec sleep 30"}}, milliseconds(200));
  ASSERT_THAT(r, tmtest::ErrorHasText("did not end within 200 ms"));
  EXPECT_NE(r.error().text().find("partial"), std::string::npos);

  auto started = Process::Start("/bin/sh", {.args = {"-c", "exec sleep 30"}});
  ASSERT_OK(started);
  EXPECT_FALSE((*started)->WaitForOutput(Stream::kStdout, "never", milliseconds(50)));
  // Destroying a running process kills and reaps it; the test would hang otherwise.
  const pid_t pid = (*started)->pid();
  started->reset();
  EXPECT_EQ(::kill(pid, 0), -1);

  auto missing = Process::Start("/no/such/binary", {});
  ASSERT_THAT(missing, tmtest::ErrorHasText("failed to start /no/such/binary"));
}

// A reader of standard output that stalls or goes away: the child's next write blocks, or kills
// it with SIGPIPE (the default the child starts with).
TEST(Process, StdoutStalledOrClosed) {
  // Writes a line on standard output and one on standard error at SIGUSR1.
  const std::string script =
      "trap 'echo after; echo end >&2; exit 0' USR1; echo ready; while :; do sleep 0.05; done";
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "stalled");
    auto p = Process::Start("/bin/sh", {.args = {"-c", script}});
    ASSERT_OK(p);
    ASSERT_TRUE((*p)->WaitForOutput(Stream::kStdout, "ready\n", seconds(10)));
    if (close) {
      (*p)->CloseStdout();
    } else {
      ASSERT_FALSE((*p)->StallStdout());
    }
    ASSERT_FALSE((*p)->Signal(SIGUSR1));
    if (close) {
      auto status = (*p)->Wait(seconds(10));
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, (ExitStatus{.code = -1, .signal = SIGPIPE}));
    } else {
      EXPECT_FALSE((*p)->Wait(milliseconds(300))) << "the write has no room";
    }
    EXPECT_EQ((*p)->Stderr(), "");
    EXPECT_EQ((*p)->Stdout(), "ready\n");
  }
}

TEST(Process, WaitForOutputGivesUpWhenTheStreamEnds) {
  auto started = Process::Start("/bin/sh", {.args = {"-c", "echo other >&2"}});
  ASSERT_OK(started);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*started)->WaitForOutput(Stream::kStderr, "never", seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(10));
  EXPECT_TRUE((*started)->WaitForOutput(Stream::kStderr, "other", seconds(1)));
}

}  // namespace
}  // namespace tmtest
