// The structured logger: a cheap, copyable handle. A default-constructed Logger writes nothing.
// Children get dotted names (Named) or fields attached to every record (With).
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logcore/field.h"
#include "pkg/logcore/level.h"
#include "pkg/logcore/record.h"

namespace logcore {

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  // A root logger (no name) writing records of `level` and above to `sink`; `with_caller`
  // records the code location of each call.
  Logger(std::shared_ptr<Sink> sink, Level level, bool with_caller = true);

  // The child named `name`: "<parent>.<name>", or `name` when the parent has no name.
  Logger Named(std::string_view name) const;
  // A child that adds `fields` to every record, after the fields given earlier. A key that is
  // there already keeps its place and takes the new value: each key appears once per record,
  // as it does when a record's own field names a key of the logger's.
  Logger With(std::vector<Field> fields) const;

  bool Enabled(Level level) const;
  // Pushes out the records written so far (bounded wait); for an exit that skips the normal
  // shutdown.
  void Sync() const;
  const std::string& name() const { return name_; }

  void Debug(std::string_view msg, std::vector<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, std::move(fields), loc);
  }
  void Info(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, std::move(fields), loc);
  }
  void Warn(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, std::move(fields), loc);
  }
  void Error(std::string_view msg, std::vector<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, std::move(fields), loc);
  }
  void Log(Level level, std::string_view msg, std::vector<Field> fields,
           std::source_location loc = std::source_location::current()) const;

 private:
  std::shared_ptr<Sink> sink_;
  Level level_ = Level::kInfo;
  bool with_caller_ = false;
  std::string name_;
  std::shared_ptr<const std::vector<Field>> context_;  // fields added by With
};

// "dir/file.cpp:42": the last folder and the file name of `loc`, a colon and the line.
std::string ShortCaller(const std::source_location& loc);

}  // namespace logcore
