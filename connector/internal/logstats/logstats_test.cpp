/*
 * Tests that logstats::Run logs a "started" record, then a debug "stats" record every 60 s of a
 * fake clock, then a "stopped" summary of the memory samples and run time. A shutdown cancel
 * returns no error, while a deadline returns an error and logs "failed" instead. Every record
 * carries the build identity first. Each test runs Run on its own thread and moves time only once
 * the job is known to wait, so no tick is lost.
 */
#include "connector/internal/logstats/logstats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connector/internal/logx/drop_count.h"
#include "pkg/clocking/deadline.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "pkg/trap/trap.h"
#include "testing/log_capture.h"

namespace logstats {
namespace {

using namespace std::chrono_literals;

logcore::Field Info() {
  return logcore::Obj("exe-info",
                      {logcore::Str("name", "tethermill"), logcore::Str("version", "1.44.0"),
                       logcore::Str("build", "924"), logcore::Str("date", "2026-07-16T10:31:27Z")});
}

// One table row: the clock moves by each of `advances`, then by `last`, and the run is cancelled.
struct Case {
  const char* name;
  std::vector<std::chrono::seconds> advances;  // each after the job waits again
  std::chrono::seconds last;                   // advance before stopping
  std::vector<double> memory;                  // successive samples, bytes
  std::string want_samples, want_avg, want_max, want_duration;
  size_t want_stats;
};

TEST(LogStatsTest, SummaryOnStop) {
  const double MiB = 1048576;
  // Stats records come one per 60 s advance, and samples are one more than that. For example, {1,
  // 3, 2} MiB gives avg 2.0 and max 3.0 over 60+60+10 = 130 s. In "fractions", (1.5+1.25)/2 =
  // 1.375 prints as "1.4", with one decimal.
  const Case cases[] = {
      {"stop after 10 s", {}, 10s, {5 * MiB}, "1", "\"5.0\"", "\"5.0\"", "10", 0},
      {"stop after 130 s",
       {60s, 60s},
       10s,
       {1 * MiB, 3 * MiB, 2 * MiB},
       "3",
       "\"2.0\"",
       "\"3.0\"",
       "130",
       2},
      {"fractions", {60s}, 0s, {1.5 * MiB, 1.25 * MiB}, "2", "\"1.4\"", "\"1.5\"", "60", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmtest::LogCapture logs;
    clocking::FakeClock clock;
    auto [ctx, cancel] =
        core::WithCancelCause(logcore::WithLogger(core::Context::Background(), logs.logger()));
    std::atomic<size_t> i{0};
    // Hands out the samples in order and repeats the last one once they run out; the counter is
    // atomic because Run calls this on its own thread.
    auto sampler = [&] { return c.memory[std::min(i++, c.memory.size() - 1)]; };
    core::Error result = core::New("not run");
    // The context is copied into the thread, so Run still holds it after the loop ends.
    std::thread t([&, ctx = ctx] { result = logstats::Run(ctx, Info(), clock, sampler); });
    for (auto d : c.advances) {
      // Waits until Run waits on the clock, so the advance reaches its timer instead of passing
      // before it is set.
      clock.BlockUntil(1);
      clock.Advance(d);
    }
    clock.BlockUntil(1);
    clock.Advance(c.last);
    // A shutdown is a normal stop.
    cancel(trap::kShutdownRequested);
    t.join();
    // A shutdown cause counts as a clean stop, so Run returns no error.
    EXPECT_FALSE(result) << result.text();

    auto recs = logs.Records();
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs.front().message, "started");
    EXPECT_EQ(recs.front().level, logcore::Level::kInfo);
    const auto& stopped = recs.back();
    EXPECT_EQ(stopped.message, "stopped");
    EXPECT_EQ(stopped.level, logcore::Level::kInfo);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(stopped, "samples"), c.want_samples);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(stopped, "avg-memory-mb"), c.want_avg);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(stopped, "max-memory-mb"), c.want_max);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(stopped, "execution-duration"), c.want_duration);
    size_t stats = 0;
    for (const auto& r : recs) {
      if (r.message == "stats") {
        ++stats;
        EXPECT_EQ(r.level, logcore::Level::kDebug);
      }
      // The build identity is on every record, first.
      ASSERT_FALSE(r.fields.empty());
      // The build identity is checked on every record, stats and summary included, not only on
      // "started".
      EXPECT_EQ(
          tmtest::LogCapture::FieldJSON(r, "exe-info"),
          R"({"name":"tethermill","version":"1.44.0","build":"924","date":"2026-07-16T10:31:27Z"})");
    }
    EXPECT_EQ(stats, c.want_stats);
  }
}

TEST(LogStatsTest, DeadlineIsAFailure) {
  tmtest::LogCapture logs;
  clocking::FakeClock clock;
  auto [ctx, cancel] = clocking::WithTimeout(
      logcore::WithLogger(core::Context::Background(), logs.logger()), 90s, &clock);
  core::Error result;
  std::thread t([&, ctx = ctx] { result = logstats::Run(ctx, Info(), clock, [] { return 1.0; }); });
  // Two waiters on the clock: the 90 s timeout's timer and the job's 60 s wait. After 60 + 30 s
  // the deadline is reached.
  clock.BlockUntil(2);  // the deadline and the first wait
  clock.Advance(60s);
  clock.BlockUntil(2);
  clock.Advance(30s);
  t.join();
  // The job has already returned on the deadline; cancel only releases the context.
  cancel();
  EXPECT_EQ(result, core::kDeadlineExceeded);
  auto failed = logs.Find("failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, logcore::Level::kError);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*failed, "error"), "\"context deadline exceeded\"");
  // On a deadline no summary is logged; "failed" takes its place.
  EXPECT_FALSE(logs.Find("stopped"));
}

TEST(LogStatsTest, DroppedLogRecordsAreReportedOnceThereAreAny) {
  tmtest::LogCapture logs;
  clocking::FakeClock clock;
  auto drops = std::make_shared<logx::DropCount>();
  auto [ctx, cancel] = core::WithCancel(
      logx::WithDropCount(logcore::WithLogger(core::Context::Background(), logs.logger()), drops));
  core::Error result;
  std::thread t([&, ctx = ctx] { result = logstats::Run(ctx, Info(), clock, [] { return 1.0; }); });
  clock.BlockUntil(1);
  // While the count is zero, the record has no "dropped-log-records" field at all.
  clock.Advance(60s);  // "stats" with nothing dropped
  clock.BlockUntil(1);
  drops->Add(7);
  clock.Advance(60s);  // "stats" with 7 dropped
  clock.BlockUntil(1);
  cancel();
  t.join();
  EXPECT_FALSE(result);
  std::vector<std::optional<std::string>> got;
  for (const auto& r : logs.Records()) {
    if (r.message == "stats" || r.message == "stopped") {
      got.push_back(tmtest::LogCapture::FieldJSON(r, "dropped-log-records"));
    }
  }
  // The first stats record has no field; once 7 have been dropped, both the next stats record and
  // "stopped" report 7.
  const std::vector<std::optional<std::string>> want = {std::nullopt, "7", "7"};
  EXPECT_EQ(got, want);
}

// The start record names the build as `tethermill version` does: a build made without injected
// numbers ("0.0.0", "0") is still told apart by its branch, commit and date.
TEST(LogStatsTest, ExeInfoCarriesTheVersionCommandsText) {
  const exe::Info info{"tethermill",
                       "0.0.0",
                       "0",
                       "2026-07-16T10:31:27Z",
                       "0123456789abcdef0123456789abcdef01234567",
                       "main"};
  tmtest::LogCapture logs;
  logs.logger().Info("started", {ExeInfoField(info)});
  ASSERT_EQ(logs.Records().size(), 1u);
  // The version text joins version-build with the branch, commit and date. So builds that share
  // "0.0.0" and "0" can still be told apart.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(logs.Records()[0], "exe-info"),
            R"({"name":"tethermill","version":"0.0.0-0 main )"
            R"(0123456789abcdef0123456789abcdef01234567 2026-07-16T10:31:27Z",)"
            R"("build":"0","date":"2026-07-16T10:31:27Z"})");
}

// Reads the running test process's own memory, which is more than 1 KiB for any real process.
TEST(LogStatsTest, ProcessMemoryIsPositive) { EXPECT_GT(ProcessMemoryBytes(), 1024.0); }

}  // namespace
}  // namespace logstats
