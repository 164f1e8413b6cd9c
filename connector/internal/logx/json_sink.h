// Writes records as JSON lines to a file descriptor (standard output for the "stdout" driver).
// Lines are buffered and written out on Flush or when the buffer grows large. Not thread-safe:
// it is driven by the asynchronous writer.
#pragma once

#include <string>

#include "pkg/logcore/record.h"

namespace logx {

class JSONSink final : public logcore::Sink {
 public:
  explicit JSONSink(int fd) : fd_(fd) {}
  ~JSONSink() override;
  void Write(logcore::Record record) override;
  void Flush() override;

 private:
  int fd_;
  std::string buf_;
};

}  // namespace logx
