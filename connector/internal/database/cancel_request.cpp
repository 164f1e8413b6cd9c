#include "connector/internal/database/cancel_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace database {

namespace {

// The protocol's cancel request code: 1234 in the high 16 bits, 5678 in the low.
constexpr uint32_t kCancelRequestCode = (1234u << 16) | 5678u;

class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until `deadline`; false when the time ran out or poll failed.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd pfd{};
  pfd.fd = fd;
  pfd.events = events;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

core::Error SendCancelRequest(const CancelTarget& target, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  SocketFd sock(::socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return core::New("could not open a socket for the cancel request");

  const auto* addr = reinterpret_cast<const sockaddr*>(&target.addr);
  if (::connect(sock.get(), addr, target.addr_len) != 0) {
    // A Unix socket whose listener's queue is full answers EAGAIN and stays refused.
    if (errno != EINPROGRESS && errno != EINTR) {
      return core::New("could not connect to the database server to cancel the statement");
    }
    if (!WaitFor(sock.get(), POLLOUT, deadline)) {
      return core::New("the database server did not take the cancel request's connection in time");
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      return core::New("could not connect to the database server to cancel the statement");
    }
  }

  std::array<uint32_t, 4> packet = {htonl(16), htonl(kCancelRequestCode),
                                    htonl(static_cast<uint32_t>(target.backend_pid)),
                                    htonl(static_cast<uint32_t>(target.secret_key))};
  const auto* bytes = reinterpret_cast<const char*>(packet.data());
  size_t sent = 0;
  while (sent < sizeof packet) {
    const ssize_t n = ::send(sock.get(), bytes + sent, sizeof packet - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(sock.get(), POLLOUT, deadline)) {
      continue;
    }
    return core::New("could not send the cancel request to the database server");
  }

  // The server answers nothing: it closes the connection once the backend has been told.
  for (;;) {
    if (!WaitFor(sock.get(), POLLIN, deadline)) {
      return core::New("the database server did not confirm the cancel request in time");
    }
    char byte;
    const ssize_t n = ::recv(sock.get(), &byte, 1, 0);
    if (n == 0) return {};
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return {};  // reset by the server after taking the request: as good as closed
  }
}

}  // namespace database
