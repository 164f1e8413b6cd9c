// The daemon's logging as its "stdout" driver builds it (records queued to the asynchronous
// writer, whose thread encodes them as JSON lines), writing to /dev/null: what a benchmark of a
// logged path pays in the daemon, without a terminal or a file in the figure.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "connector/internal/logx/async_writer.h"
#include "connector/internal/logx/json_sink.h"
#include "pkg/core/context.h"
#include "pkg/logcore/context.h"

namespace benchlog {

class DaemonLogPath {
 public:
  // `coalescing`: how the writer gathers records (the daemon's unless a benchmark compares).
  explicit DaemonLogPath(logcore::Level level = logcore::Level::kInfo,
                         logx::Coalescing coalescing = {})
      : level_(level),
        fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)),
        writer_(std::make_shared<logx::AsyncWriter>(std::make_shared<logx::JSONSink>(fd_),
                                                    logx::AsyncWriter::kDefaultCapacity, nullptr,
                                                    coalescing)) {}
  ~DaemonLogPath() {
    writer_->Close();
    if (fd_ >= 0) close(fd_);
  }
  DaemonLogPath(const DaemonLogPath&) = delete;
  DaemonLogPath& operator=(const DaemonLogPath&) = delete;

  // A context carrying the root logger, as the daemon's runner gives it to the application.
  core::Context Context() const {
    return logcore::WithLogger(core::Context::Background(), logcore::Logger(writer_, level_));
  }

 private:
  logcore::Level level_;
  int fd_;
  std::shared_ptr<logx::AsyncWriter> writer_;
};

}  // namespace benchlog
