/*
 * Tests helpers of the command line. ParseLogLevel is checked on accepted and refused names.
 * VersionLine is checked with and without a branch. ExitCode is checked on plain, coded and
 * wrapped errors, and on runs whose stop left jobs running.
 */
#include "connector/cmd/tethermill/cli/run_service.h"

#include <gtest/gtest.h>

#include "connector/cmd/tethermill/cli/exit_status.h"
#include "connector/cmd/tethermill/cli/version_line.h"
#include "testing/error_matchers.h"

namespace cli {
namespace {

TEST(ParseLogLevel, NamesInAnyCase) {
  const struct {
    const char* text;
    logcore::Level want;
  } accepted[] = {
      {"debug", logcore::Level::kDebug},      {"DEBUG", logcore::Level::kDebug},
      {"info", logcore::Level::kInfo},        {"INFO", logcore::Level::kInfo},
      {"Information", logcore::Level::kInfo}, {"warn", logcore::Level::kWarn},
      {"Warning", logcore::Level::kWarn},     {"error", logcore::Level::kError},
      {"ERROR", logcore::Level::kError},
  };
  for (const auto& tc : accepted) {
    auto got = ParseLogLevel(tc.text);
    // ASSERT ends the loop on a failure, before the result is dereferenced.
    ASSERT_OK(got) << tc.text;
    EXPECT_EQ(*got, tc.want) << tc.text;
  }

  const struct {
    const char* text;
    const char* want;
  } refused[] = {
      {"verbose", "specified log level is unknown \"verbose\""},
      {"", "specified log level is unknown \"\""},
      {"trace", "specified log level is unknown \"trace\""},
      {" info", "specified log level is unknown \" info\""},
      {"warnings", "specified log level is unknown \"warnings\""},
  };
  // The refused names include a leading blank and near misses, so apart from letter case the match
  // is exact.
  for (const auto& tc : refused) {
    auto got = ParseLogLevel(tc.text);
    ASSERT_THAT(got, tmtest::ErrorTextIs(tc.want)) << tc.text;
  }
}

TEST(VersionLine, BranchOrLocal) {
  exe::Info info{"tethermill",
                 "1.44.0",
                 "924",
                 "2026-07-16T10:31:27Z",
                 "0123456789abcdef0123456789abcdef01234567",
                 "release/1.44"};
  EXPECT_EQ(VersionLine(info),
            "tethermill version 1.44.0-924 release/1.44 0123456789abcdef0123456789abcdef01234567 "
            "2026-07-16T10:31:27Z\n");
  // With no branch name, the line shows "local" in its place.
  info.branch_name.clear();
  EXPECT_EQ(VersionLine(info),
            "tethermill version 1.44.0-924 local 0123456789abcdef0123456789abcdef01234567 "
            "2026-07-16T10:31:27Z\n");
}

TEST(ExitCode, FromTheOutcome) {
  const core::Error plain = core::New("boom");
  EXPECT_EQ(ExitCode(core::Error()), 0);
  EXPECT_EQ(ExitCode(plain), 1);
  // The code is given directly here; ExitCode must read it back unchanged.
  const core::Error status = WithExitCode(plain, 143);
  EXPECT_EQ(ExitCode(status), 143);
  EXPECT_EQ(status.text(), "boom");  // the text is the wrapped error's, unchanged
  // Is finds the plain error through ErrorExitStatus::Unwrap.
  EXPECT_TRUE(core::Is(status, plain));
  // Found also when wrapped further.
  EXPECT_EQ(ExitCode(core::Wrap(status, "outer")), 143);
}

// A stop that left jobs running was not clean, whatever the run returned: exit code 1 and a
// line naming them, after the run's own error; without such jobs the outcome is unchanged.
TEST(ExitCode, AStopThatLeftJobsRunningIsNotClean) {
  // The error a run ends with after SIGTERM, carrying 128 + 15.
  const core::Error cancelled = WithExitCode(core::New("context canceled"), 143);
  struct Case {
    const char* name;
    core::Error err;
    std::vector<std::string> left;
    int want_code;
    std::string want_text;
  };
  // The last case shows the 1 from the jobs left running replacing the signal's 143, with both
  // texts joined by "; ".
  const std::vector<Case> cases = {
      {"clean stop", {}, {}, 0, ""},
      {"clean stop after a signal", cancelled, {}, 143, "context canceled"},
      {"one job left",
       {},
       {"registration-code-job-1"},
       1,
       "the stop left jobs running: registration-code-job-1"},
      {"two jobs left after a signal",
       cancelled,
       {"a", "b"},
       1,
       "context canceled; the stop left jobs running: a, b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = WithJobsLeftRunning(c.err, c.left);
    EXPECT_EQ(ExitCode(err), c.want_code);
    EXPECT_EQ(err.text(), c.want_text);
  }
}

}  // namespace
}  // namespace cli
