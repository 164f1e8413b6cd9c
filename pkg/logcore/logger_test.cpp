#include "pkg/logcore/logger.h"

#include <gtest/gtest.h>

#include "pkg/logcore/level.h"
#include "testing/log_capture.h"

namespace logcore {
namespace {

TEST(ParseLevelTest, NamesIgnoringCase) {
  struct Case {
    const char* text;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"debug", Level::kDebug},  {"DEBUG", Level::kDebug},      {"info", Level::kInfo},
      {"INFO", Level::kInfo},    {"Information", Level::kInfo}, {"warn", Level::kWarn},
      {"Warning", Level::kWarn}, {"error", Level::kError},      {"ERROR", Level::kError},
      {"", std::nullopt},        {"verbose", std::nullopt},     {"fatal", std::nullopt},
      {" info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << '"' << c.text << '"';
}

TEST(LoggerTest, NamesFieldsAndLevels) {
  tmtest::LogCapture logs(Level::kInfo);
  Logger root = logs.logger();
  Logger trap = root.Named("trap");
  Logger nested = trap.Named("inner").Named("");
  Logger stats = root.With({Str("a", "1")}).With({Int("b", 2)});

  root.Info("root");
  trap.Warn("terminating");
  nested.Error("deep");
  stats.Info("stats", {Str("c", "3")});
  root.Debug("hidden");
  trap.Log(Level::kDebug, "hidden too", {});

  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].logger, "");
  EXPECT_EQ(recs[1].logger, "trap");
  EXPECT_EQ(recs[1].level, Level::kWarn);
  EXPECT_EQ(recs[2].logger, "trap.inner");
  ASSERT_EQ(recs[3].fields.size(), 3u);
  EXPECT_EQ(recs[3].fields[0].key, "a");
  EXPECT_EQ(recs[3].fields[1].key, "b");
  EXPECT_EQ(recs[3].fields[2].key, "c");
  // The root logger is not changed by its children.
  EXPECT_EQ(root.name(), "");
  EXPECT_FALSE(root.Enabled(Level::kDebug));
  EXPECT_TRUE(root.Enabled(Level::kWarn));
}

TEST(LoggerTest, CallerIsTheCallingLine) {
  tmtest::LogCapture logs;
  int line = __LINE__ + 1;
  logs.logger().Info("here");
  auto rec = logs.Find("here");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->caller, "logcore/logger_test.cpp:" + std::to_string(line));
}

TEST(LoggerTest, DefaultLoggerWritesNothing) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::kError));
  none.Error("nowhere", {Err(core::New("x"))});  // must not crash
  none.Named("x").Sync();
}

}  // namespace
}  // namespace logcore
