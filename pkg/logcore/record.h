// One log record as it travels from a logger to a sink.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/logcore/field.h"
#include "pkg/logcore/level.h"

namespace logcore {

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string logger;  // dotted name; empty for the root logger
  std::string message;
  std::string caller;  // "dir/file.cpp:line"; empty when not recorded
  std::vector<Field> fields;
};

// Where records go. Write may be called from several threads unless a sink says otherwise;
// the asynchronous writer calls it from its one thread only.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Record record) = 0;
  // Pushes out anything buffered; may wait a short, bounded time.
  virtual void Flush() {}
};

}  // namespace logcore
