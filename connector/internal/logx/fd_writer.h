// Writes bytes to a file descriptor without waiting past a deadline for a reader that stopped
// reading, and without a signal when the reader has gone.
//
// A pipe or terminal is written through a private non-blocking open of the same object, so the
// descriptor the process shares with others keeps its own mode; a socket is written with
// non-blocking sends that raise no SIGPIPE. Anything else (a regular file) is written as is.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace logx {

class FdWriter {
 public:
  enum class Status {
    kDone,      // everything was written
    kTimedOut,  // the reader took nothing more before the deadline
    kGone,      // the output cannot be written any more (reader gone, write error)
  };

  explicit FdWriter(int fd);
  ~FdWriter();
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  // Writes `data` until all of it is written, the output is gone or `deadline` passes; adds the
  // number of bytes written to `*written`.
  Status Write(std::string_view data, std::chrono::steady_clock::time_point deadline,
               size_t* written);

 private:
  int fd_;        // the caller's descriptor
  int own_ = -1;  // the private non-blocking open, or -1
  bool socket_ = false;
};

}  // namespace logx
