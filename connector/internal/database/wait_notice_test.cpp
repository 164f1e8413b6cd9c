#include "connector/internal/database/wait_notice.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "testing/log_capture.h"

namespace database {
namespace {

using namespace std::chrono_literals;

// Records after the first delay and every 30 s, with the seconds waited; none once the notice
// is gone, and none at all for a wait shorter than the first delay.
TEST(WaitNotice, LogsAfterTheFirstDelayAndEvery30Seconds) {
  clocking::FakeClock clock;
  tmtest::LogCapture logs;
  const core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  const auto waited = [&logs] {
    std::vector<std::string> out;
    for (const auto& r : logs.Records()) {
      if (r.message == "waiting")
        out.push_back(tmtest::LogCapture::FieldJSON(r, "waited").value_or(""));
    }
    return out;
  };
  // Lets the notice's thread reach its next timer, then moves the clock.
  const auto advance = [&clock](clocking::Duration d) {
    for (int i = 0; i < 500 && clock.Pending() == 0; ++i) std::this_thread::sleep_for(5ms);
    clock.Advance(d);
  };
  const auto records = [&waited](size_t n) {
    for (int i = 0; i < 500 && waited().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return waited();
  };
  { WaitNotice quick(ctx, clock, "waiting"); }
  EXPECT_TRUE(waited().empty());
  {
    WaitNotice notice(ctx, clock, "waiting");
    advance(1s);
    EXPECT_EQ(records(1), std::vector<std::string>{"1"});
    advance(30s);
    EXPECT_EQ(records(2), (std::vector<std::string>{"1", "31"}));
    advance(30s);
    EXPECT_EQ(records(3), (std::vector<std::string>{"1", "31", "61"}));
  }
  clock.Advance(60s);
  EXPECT_EQ(waited().size(), 3u);
}

}  // namespace
}  // namespace database
