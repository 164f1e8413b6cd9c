#include "connector/internal/logx/fd_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace logx {

FdWriter::FdWriter(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // Fails when a pipe has no reader any more; the shared descriptor is used then, and its
    // first write reports the reader gone.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
}

FdWriter::~FdWriter() {
  if (own_ >= 0) ::close(own_);
}

FdWriter::Status FdWriter::Write(std::string_view data,
                                 std::chrono::steady_clock::time_point deadline, size_t* written) {
  const int fd = own_ >= 0 ? own_ : fd_;
  size_t off = 0;
  Status status = Status::kDone;
  while (off < data.size()) {
    const ssize_t n =
        socket_ ? ::send(fd, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL)
                : ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        status = Status::kTimedOut;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (r < 0 && errno != EINTR) {
        status = Status::kGone;
        break;
      }
      continue;  // writable, an error to be read by the next write, or time to check again
    }
    status = Status::kGone;  // EPIPE, ENOSPC, EBADF, ... or a write of nothing
    break;
  }
  *written += off;
  return status;
}

}  // namespace logx
