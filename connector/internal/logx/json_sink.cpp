#include "connector/internal/logx/json_sink.h"

#include <errno.h>
#include <unistd.h>

#include "connector/internal/logx/json_encoder.h"

namespace logx {

namespace {
constexpr size_t kFlushAt = 16 * 1024;
}

JSONSink::~JSONSink() { Flush(); }

void JSONSink::Write(logcore::Record record) {
  buf_ += EncodeJSON(record);
  if (buf_.size() >= kFlushAt) Flush();
}

void JSONSink::Flush() {
  size_t off = 0;
  while (off < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the output is gone (closed pipe, full disk): drop the records
    }
    off += static_cast<size_t>(n);
  }
  buf_.clear();
}

}  // namespace logx
