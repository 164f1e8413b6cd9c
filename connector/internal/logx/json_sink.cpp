/*
 * Write appends JSON lines to a buffer that Flush hands to FdWriter, with a deadline write_bound
 * from now. Write also flushes once 16 KiB have gathered. DropLines cuts the buffer at a position
 * and counts the line breaks it removes as dropped records. mid_line_ tracks whether the bytes
 * taken so far end inside a line, so a timeout keeps that line's rest at the front.
 */
#include "connector/internal/logx/json_sink.h"

#include <algorithm>

#include "connector/internal/logx/json_encoder.h"

namespace logx {

namespace {
constexpr size_t kFlushAt = 16 * 1024;
}

JSONSink::JSONSink(int fd, std::shared_ptr<DropCount> drops, std::chrono::milliseconds write_bound)
    : out_(fd),
      drops_(drops ? std::move(drops) : std::make_shared<DropCount>()),
      write_bound_(write_bound) {}

JSONSink::~JSONSink() {
  Flush();
  DropLines(0);  // the rest of a line begun that the reader never took
}

void JSONSink::Write(logcore::Record record) {
  if (gone_) {
    drops_->Add(1);
    return;
  }
  AppendJSON(buf_, record);
  if (buf_.size() >= kFlushAt) Flush();
}

void JSONSink::Flush() {
  if (buf_.empty() || gone_) {
    DropLines(0);
    return;
  }
  size_t written = 0;
  const FdWriter::Status status =
      out_.Write(buf_, std::chrono::steady_clock::now() + write_bound_, &written);
  // When written is 0, mid_line_ keeps its value, because the front of the buffer has not changed.
  if (written > 0) mid_line_ = buf_[written - 1] != '\n';
  if (status == FdWriter::Status::kDone) {
    buf_.clear();
    return;
  }
  // After this erase the front of the buffer is the first byte the reader did not take.
  buf_.erase(0, written);
  if (status == FdWriter::Status::kGone) {
    gone_ = true;
    DropLines(0);
    return;
  }
  // Timed out: keep the rest of a line begun, drop the lines after it.
  DropLines(mid_line_ ? buf_.find('\n') + 1 : 0);
}

void JSONSink::DropLines(size_t from) {
  if (from >= buf_.size()) return;
  const auto lines = std::count(buf_.begin() + static_cast<std::ptrdiff_t>(from), buf_.end(), '\n');
  drops_->Add(static_cast<std::uint64_t>(lines));
  buf_.erase(from);
}

}  // namespace logx
