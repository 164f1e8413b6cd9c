/*
 * Plays an HTTP/1.1 client by hand over a TCP or Unix socket, so tests see the exact bytes and
 * every way a response can end. RawClient owns one descriptor and one read buffer. Fill is the
 * only reader and appends to that buffer. The Read methods parse from the buffer and leave bytes
 * past a response for the next call, which is how kept-alive responses are read in turn.
 */
#include "testing/httpfake/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "pkg/strx/strx.h"

namespace httpfake {

namespace {

// Reads errno, so it must be called right after the failing system call.
core::Error SysError(std::string_view what) {
  return core::New(std::string(what) + ": " + std::system_category().message(errno));
}

}  // namespace

core::Result<RawClient> RawClient::ConnectTcp(int port, std::string_view host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    return core::New("bad IPv4 address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  // Owning the descriptor before connect means the early return below closes it.
  RawClient c(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return SysError("connect");
  }
  return c;
}

core::Result<RawClient> RawClient::ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus a terminating zero must fit sun_path; the zeroed struct supplies the zero.
  if (path.size() >= sizeof addr.sun_path) return core::New("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  RawClient c(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return SysError("connect");
  }
  return c;
}

RawClient::RawClient(RawClient&& other) noexcept { *this = std::move(other); }

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // `other` is left with -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
    // loops on the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::SendRequest(std::string_view method, std::string_view target, std::string_view body,
                            std::string_view extra_headers) {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers);
  // Content-Length is added only for a non-empty body, after any extra headers.
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return Send(req);
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Returns 1 after appending data, 0 when the connection ended, and -1 once the deadline has
// passed.
int RawClient::Fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is computed each round, so retries after EINTR spend only what remains.
    if (left.count() < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return -1;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // closed or reset
    buffer_.append(buf, static_cast<size_t>(n));
    return 1;
  }
}

core::Result<RawResponse> RawClient::ReadResponse(std::chrono::milliseconds timeout, Body body) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end;
    // Bytes left from an earlier call count first, so a response that is already buffered needs no
    // read.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      int rc = Fill(deadline);
      if (rc < 0) return core::New("timed out reading the response head");
      if (rc == 0) return core::New("connection closed before the response head");
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);

    RawResponse res;
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // Twelve characters is the least for "HTTP/1.1 200"; the code sits at offsets 9 to 11.
    if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) {
      return core::New("malformed status line: " + status_line);
    }
    res.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t eol = head.find("\r\n", pos);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(pos, eol - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Leading spaces of a value are skipped, and a line without a colon is ignored.
        size_t v = line.find_first_not_of(' ', colon + 1);
        res.headers.Add(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = eol + 2;
    }
    // A 1xx answer such as 100 Continue is parsed and dropped, and the loop reads the next head
    // for the final status.
    if (res.status >= 100 && res.status < 200) continue;  // interim answer
    // 204 and 304 carry no body under HTTP, and Body::kNone skips reading one.
    if (res.status == 204 || res.status == 304 || body == Body::kNone) return res;

    if (strx::EqualFold(res.headers.Get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (Fill(deadline) <= 0) return core::New("chunked body ended early");
        }
        // The chunk size is hex: "a" means 10 bytes, which follow the size line's CRLF and are
        // followed by one more CRLF.
        size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        while (buffer_.size() < eol + 2 + size + 2) {
          if (Fill(deadline) <= 0) return core::New("chunked body ended early");
        }
        res.body += buffer_.substr(eol + 2, size);
        buffer_.erase(0, eol + 2 + size + 2);
        // The zero-size chunk ends the body; its closing CRLF has already been erased.
        if (size == 0) return res;
      }
    }
    if (res.headers.Has("Content-Length")) {
      size_t want = std::stoul(res.headers.Get("Content-Length"));
      while (buffer_.size() < want) {
        int rc = Fill(deadline);
        if (rc < 0) return core::New("timed out reading the body");
        if (rc == 0) {
          // The message counts what arrived, such as 5 of 10 for a truncated reply.
          return core::New("connection closed after " + std::to_string(buffer_.size()) + " of " +
                           std::to_string(want) + " body bytes");
        }
      }
      res.body = buffer_.substr(0, want);
      buffer_.erase(0, want);
      return res;
    }
    for (;;) {  // the body ends with the connection
      int rc = Fill(deadline);
      if (rc < 0) return core::New("timed out reading a body without length");
      if (rc == 0) break;
    }
    // Everything up to the close is the body, and the buffer is left empty.
    res.body = std::move(buffer_);
    buffer_.clear();
    return res;
  }
}

core::Result<std::string> RawClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int rc = Fill(deadline);
    if (rc < 0) return core::New("timed out waiting for the connection to close");
    if (rc == 0) break;
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

// True once the peer has closed within the timeout; any data received in the meantime is
// discarded.
bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  return ReadUntilClose(timeout).ok();
}

}  // namespace httpfake
