// The plain-text logger of the control API's JSON adapter and of its job scheduler: one line
// per record on standard error, "time=... level=... msg=... key=value ...", with a threshold
// of info, so that trace and debug lines are produced but not written. Its entry travels in
// the request's context and gathers fields ("url", "requestID") on the way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"

namespace logging {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// "trace", "debug", "info", "warning", "error".
std::string_view LevelText(Level level);

struct Field {
  std::string key;
  std::string value;
};

// Receives the records that pass the threshold: the level, the message and every field (the
// entry's first, then the record's).
using Sink = std::function<void(Level, std::string_view msg, const std::vector<Field>& fields)>;

// A logger entry: a sink, a threshold and the fields carried so far. Copies are cheap.
class Entry {
 public:
  // The standard entry: standard error, threshold info, no fields.
  Entry();
  Entry(Sink sink, Level threshold);

  Entry WithField(std::string key, std::string value) const;
  const std::vector<Field>& fields() const { return *fields_; }

  void Trace(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kTrace, msg, std::move(fields));
  }
  void Debug(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kDebug, msg, std::move(fields));
  }
  void Info(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kInfo, msg, std::move(fields));
  }
  void Warn(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kWarn, msg, std::move(fields));
  }
  void Error(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kError, msg, std::move(fields));
  }
  void Log(Level level, std::string_view msg, std::vector<Field> fields) const;

 private:
  std::shared_ptr<const Sink> sink_;
  Level threshold_ = Level::kInfo;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// `ctx` carrying `entry`.
core::Context ContextWithEntry(const core::Context& ctx, Entry entry);

// The entry kept in `ctx` (the standard entry when there is none), extended by the field
// "requestID" when `ctx` holds a request id (pkg/request_id).
Entry WithContext(const core::Context& ctx);

// `ctx` whose entry carries one more field.
core::Context ContextWithValue(const core::Context& ctx, std::string key, std::string value);

// One record as the standard entry writes it (without the trailing newline).
std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       const std::vector<Field>& fields);

}  // namespace logging
