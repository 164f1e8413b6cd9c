#include "connector/internal/logx/runner.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"

namespace logx {
namespace {

class MemorySink final : public logcore::Sink {
 public:
  void Write(logcore::Record r) override {
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  }
  void Flush() override {
    std::lock_guard lock(mu);
    ++flushes;
  }
  std::mutex mu;
  std::vector<logcore::Record> records;
  int flushes = 0;
};

TEST(RunnerTest, RunCarriesLoggerLogsFailureAndFlushes) {
  auto sink = std::make_shared<MemorySink>();
  std::shared_ptr<DropCount> sink_drops;
  Runner runner(logcore::Level::kInfo, [sink, &sink_drops](std::shared_ptr<DropCount> drops) {
    sink_drops = std::move(drops);
    return sink;
  });
  core::Error boom = core::New("boom");
  core::Error got = runner.Wrap([&](const core::Context& ctx) {
    // What the sink drops is what the context reports.
    EXPECT_EQ(DroppedRecords(ctx), 0u);
    if (sink_drops) sink_drops->Add(2);
    EXPECT_EQ(DroppedRecords(ctx), 2u);
    logcore::Logger log = logcore::FromContext(ctx);
    log.Debug("not written");
    log.Named("trap").Info("written", {logcore::Int("n", 1)});
    return boom;
  })(core::Context::Background());
  EXPECT_EQ(got, boom);
  // Everything is written out by the time Run returns.
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[0].logger, "trap");
  EXPECT_EQ(sink->records[0].message, "written");
  EXPECT_FALSE(sink->records[0].caller.empty());
  EXPECT_EQ(sink->records[1].message, "failure");
  EXPECT_EQ(sink->records[1].level, logcore::Level::kError);
  EXPECT_EQ(sink->records[1].logger, "");
  ASSERT_EQ(sink->records[1].fields.size(), 1u);
  EXPECT_EQ(sink->records[1].fields[0].key, "error");
  EXPECT_GE(sink->flushes, 1);

  // A run without error logs no "failure".
  sink->records.clear();
  EXPECT_FALSE(
      runner.Run(core::Context::Background(), [](const core::Context&) { return core::Error(); }));
  EXPECT_TRUE(sink->records.empty());
}

TEST(RunnerTest, NewChoosesTheDriver) {
  struct Case {
    Config cfg;
    std::string want_error;
  };
  const Case cases[] = {
      {{logcore::Level::kInfo, false, "stdout"}, ""},
      {{logcore::Level::kInfo, false, "journald"}, ""},
      {{logcore::Level::kInfo, true, "anything"}, ""},
      {{logcore::Level::kInfo, false, "file"}, "unsupported logging driver \"file\""},
      {{logcore::Level::kInfo, false, ""}, "unsupported logging driver \"\""},
      // A name from the file is shown with Go's escapes, carriage returns and bad UTF-8 included.
      {{logcore::Level::kInfo, false, "std\rout\xff"},
       R"(unsupported logging driver "std\rout\xff")"},
  };
  for (const auto& c : cases) {
    auto r = New(c.cfg);
    EXPECT_EQ(r.error().text(), c.want_error) << c.cfg.driver_name;
  }
}

TEST(RunnerTest, DisabledAndMissingLoggersWriteNothing) {
  auto r = New({logcore::Level::kDebug, true, "stdout"});
  ASSERT_OK(r);
  bool ran = false;
  EXPECT_FALSE(r->Run(core::Context::Background(), [&](const core::Context& ctx) {
    ran = true;
    EXPECT_FALSE(logcore::FromContext(ctx).Enabled(logcore::Level::kError));
    return core::Error();
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(logcore::FromContext(core::Context::Background()).Enabled(logcore::Level::kError));
}

}  // namespace
}  // namespace logx
