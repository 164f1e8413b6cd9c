#include "connector/internal/openstack/sdi/connector_settings.h"

#include <gtest/gtest.h>

#include <set>

namespace sdi {
namespace {

using std::chrono::seconds;

// The back-off and its budget are shown by the runner's tests, which run with
// ConnectorRetryOptions; the time-outs are drawn here.
TEST(ConnectorSettingsTest, AttemptTimeoutsAre900ThenAlways1800SecondsWithin10Percent) {
  const TimeoutFactory factory = ConnectorRequestTimeouts();
  std::set<clocking::Duration::rep> firsts;
  for (int run = 0; run < 50; ++run) {
    auto next = factory();
    const clocking::Duration first = next();
    EXPECT_GE(first, seconds(810));
    EXPECT_LE(first, seconds(990));
    firsts.insert(first.count());
    for (int attempt = 1; attempt < 5; ++attempt) {
      const clocking::Duration later = next();
      EXPECT_GE(later, seconds(1620));
      EXPECT_LE(later, seconds(1980));
    }
  }
  EXPECT_GT(firsts.size(), 1u);  // varied, not one fixed value
}

}  // namespace
}  // namespace sdi
