// A logger for tests that keeps every record in memory:
//   tmtest::LogCapture logs;
//   auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
//   ...
//   EXPECT_TRUE(logs.Has("trap", "terminating"));
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logcore/logger.h"
#include "pkg/logcore/record.h"

namespace tmtest {

class LogCapture {
 public:
  explicit LogCapture(logcore::Level level = logcore::Level::kDebug);

  // A root logger (no name) writing into this capture.
  logcore::Logger logger() const { return logger_; }

  std::vector<logcore::Record> Records() const;
  // The messages, in order, optionally only those of one logger name.
  std::vector<std::string> Messages() const;
  // The first record with this message (and logger name, when given).
  std::optional<logcore::Record> Find(std::string_view message,
                                      std::optional<std::string_view> logger = std::nullopt) const;
  bool Has(std::string_view logger, std::string_view message) const {
    return Find(message, logger).has_value();
  }
  void Clear();

  // Every record as the JSON line the daemon would write (error fields with their "-verbose"
  // companions), one per line: for tests that search the whole log for a text.
  std::string Text() const;

  // The field `key` of `record` rendered as its JSON value text ("1.5", "\"abc\"", "{...}").
  static std::optional<std::string> FieldJSON(const logcore::Record& record, std::string_view key);

 private:
  class Store;
  std::shared_ptr<Store> store_;
  logcore::Logger logger_;
};

}  // namespace tmtest
