/*
 * Tests the descriptor limit three ways. RaisedSoftLimit is checked against a table of limits.
 * RaiseDescriptorLimit is run against the test process's own RLIMIT_NOFILE, which is lowered and
 * then restored. The deployed service unit's LimitNOFILE is checked against NeededDescriptors for
 * the example configuration.
 */
#include "connector/cmd/tethermill/cli/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "connector/internal/config/load.h"
#include "testing/log_capture.h"
#include "testing/result_matchers.h"

namespace cli {
namespace {

// The value DescriptorLimits uses for an unlimited limit.
constexpr uint64_t kUnlimited = UINT64_MAX;

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneOnlyWhenBelowWhatIsNeeded) {
  const struct {
    const char* name;
    DescriptorLimits now;
    std::size_t needed;
    std::optional<uint64_t> want;
  } cases[] = {
      {"a service manager's default", {1024, 524288}, 3200, 524288},
      {"the hard limit is lower too: as far as it goes", {1024, 2048}, 3200, 2048},
      {"an unlimited hard limit", {1024, kUnlimited}, 3200, kUnlimited},
      {"the soft limit suffices", {4096, 524288}, 3200, std::nullopt},
      {"exactly what is needed", {3200, 524288}, 3200, std::nullopt},
      {"the soft limit is the hard one", {1024, 1024}, 3200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RaisedSoftLimit(c.now, c.needed), c.want);
  }
}

// The process's own limit, lowered and raised again: the soft limit comes back to the hard one,
// with a warning only when even that is below what is needed.
TEST(DescriptorLimit, TheProcessLimitIsRaisedAndAShortfallWarnedOnce) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Setting the soft limit to hard - 1 needs a finite hard limit with room below it.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) {
    GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  }
  for (const bool short_of_hard : {false, true}) {
    SCOPED_TRACE(short_of_hard);
    rlimit lowered = before;
    // The soft limit is one below the hard one, so a raise is always possible.
    lowered.rlim_cur = before.rlim_max - 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    tmtest::LogCapture logs;
    // Asking for exactly the hard limit needs no warning. Asking for one more still raises the
    // soft limit to the hard one, but then warns once.
    RaiseDescriptorLimit(before.rlim_max + (short_of_hard ? 1 : 0), logs.logger());
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    size_t warnings = 0;
    for (const auto& r : logs.Records()) warnings += r.level == logcore::Level::kWarn ? 1 : 0;
    EXPECT_EQ(warnings, short_of_hard ? 1u : 0u);
  }
  // Puts back the limits found at the start, for the rest of the test process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// The service unit's limit holds what the daemon may hold at its caps with the example
// configuration.
TEST(DescriptorLimit, TheUnitsLimitHoldsTheDaemonAtItsCaps) {
  auto cfg = config::LoadFromFile(std::string(TM_SOURCE_DIR) + "/deploy/config.yaml");
  ASSERT_OK(cfg);
  std::ifstream unit(std::string(TM_SOURCE_DIR) + "/deploy/tethermill.service");
  std::stringstream text;
  text << unit.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  // The line must sit between two newlines. A LimitNOFILE on the file's last line, with no newline
  // after it, would not match.
  ASSERT_TRUE(std::regex_search(s, m, std::regex("\\nLimitNOFILE=([0-9]+)\\n")));
  // The number parsed from the unit must cover the sum NeededDescriptors computes from the loaded
  // example configuration.
  EXPECT_GE(std::stoull(m[1].str()), NeededDescriptors(*cfg));
}

}  // namespace
}  // namespace cli
