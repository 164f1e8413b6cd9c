// Writes records as JSON lines to a file descriptor (standard output for the "stdout" driver).
// Lines are buffered and written out on Flush or when the buffer grows large. Not thread-safe:
// it is driven by the asynchronous writer.
//
// The output never holds the process: a flush gives the reader at most `write_bound` to take
// the lines, and what it did not take is dropped and counted, except the rest of a line begun,
// which goes out first next time so the output stays whole lines. Once the output is gone
// (reader closed, write error), every record is dropped and counted.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "connector/internal/logx/drop_count.h"
#include "connector/internal/logx/fd_writer.h"
#include "pkg/logcore/record.h"

namespace logx {

class JSONSink final : public logcore::Sink {
 public:
  static constexpr std::chrono::milliseconds kWriteBound{1000};

  // `drops`: where dropped records are counted (nullptr: a count of its own).
  explicit JSONSink(int fd, std::shared_ptr<DropCount> drops = nullptr,
                    std::chrono::milliseconds write_bound = kWriteBound);
  ~JSONSink() override;
  void Write(logcore::Record record) override;
  void Flush() override;

  std::uint64_t dropped() const { return drops_->Get(); }

 private:
  void DropLines(size_t from);

  FdWriter out_;
  std::shared_ptr<DropCount> drops_;
  std::chrono::milliseconds write_bound_;
  std::string buf_;
  bool gone_ = false;
  bool mid_line_ = false;  // the output ends inside a line whose rest is at the front of buf_
};

}  // namespace logx
