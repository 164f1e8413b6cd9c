#include "pkg/logcore/logger.h"

#include <gtest/gtest.h>

#include "pkg/core/secret.h"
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

// A key named again (by a child logger or by a record's own fields) appears once, in its first
// place, with the latest value: a record with two "queue" keys is read differently by each tool.
TEST(LoggerTest, AKeyNamedAgainAppearsOnceWithTheLatestValue) {
  tmtest::LogCapture logs;
  Logger server = logs.logger().With({Str("queue", "server-queue"), Str("x", "1")});
  Logger consumer = server.With({Str("queue", "task-queue"), Str("task-id", "7")});
  consumer.Info("started processing task", {Str("queue", "call-queue"), Str("y", "2")});

  auto rec = logs.Find("started processing task");
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  for (const Field& f : rec->fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"queue", "x", "task-id", "y"}));
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "queue"), "\"call-queue\"");
}

// A huge text from outside (a 900 KiB tenant name) is logged cut to kMaxValueBytes, never whole:
// as a message, a field, a field of a child logger, an item of a list and an error's text.
TEST(LoggerTest, LongValuesAreCutAtACharacterBoundary) {
  tmtest::LogCapture logs;
  // Two-byte characters, so that the cut falls inside one unless it is moved.
  std::string name;
  while (name.size() < 900 * 1024) name += "\xC3\xA9";
  name = "x" + name;
  logs.logger()
      .With({Str("tenant-name", name)})
      .Info(name, {Str("other", name), Strs("list", {name}), Err(core::New(name))});

  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 1u);
  const std::string want_tail =
      "... (" + std::to_string(name.size() - (kMaxValueBytes - 1)) + " more bytes)";
  auto check = [&](const std::string& got, const std::string& what) {
    EXPECT_LE(got.size(), kMaxValueBytes + 32) << what;
    EXPECT_EQ(got.substr(0, kMaxValueBytes - 1), name.substr(0, kMaxValueBytes - 1)) << what;
    EXPECT_EQ(got.substr(kMaxValueBytes - 1), want_tail) << what;
  };
  check(recs[0].message, "message");
  check(std::get<std::string>(recs[0].fields[0].value), "child field");
  check(std::get<std::string>(recs[0].fields[1].value), "field");
  check(std::get<StringList>(recs[0].fields[2].value).at(0), "list");
  check(std::get<std::string>(recs[0].fields[3].value), "error");
  EXPECT_EQ(Capped("short"), "short");
}

// The daemon's own fields are never searched for secrets: a held password that is also a word
// of a route, an address or a metric name leaves them as they are (a mask inside known text
// would show the password). Text from outside is masked where it enters, not here.
TEST(LoggerTest, TheDaemonsOwnFieldsAreNotSearchedForSecrets) {
  const std::vector<core::Secret> held = {core::Secret("registration"), core::Secret("127.0.0.1"),
                                          core::Secret("tethermill")};
  tmtest::LogCapture logs;
  Logger log = logs.logger().With({Str("peer", "127.0.0.1:8443")});
  const core::Error err =
      core::Wrap(core::New("failed to send GET \"http://127.0.0.1/api/v1/registrations\""),
                 "failed to list registrations");
  log.Info("request accepted",
           {Str("uri", "/api/connector/v1/registrations"),
            Strs("metrics", {"tethermill_http_requests_total"}),
            Obj("target", {Str("url", "http://127.0.0.1/v1/registrations")}), Err(err)});
  const std::string text = logs.Text();
  EXPECT_EQ(text.find("***"), std::string::npos) << text;
  auto rec = logs.Find("request accepted");
  ASSERT_TRUE(rec);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "uri").value_or(""),
            "\"/api/connector/v1/registrations\"");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "peer").value_or(""), "\"127.0.0.1:8443\"");
}

}  // namespace
}  // namespace logcore
