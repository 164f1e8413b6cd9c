/*
 * Runs a loopback HTTP front that reads each request's head and exposes the body as a stream. The
 * picks function chooses which requests the handle function answers; every other request is
 * relayed to an upstream port on loopback. An acceptor thread polls the listening socket and
 * starts one thread per connection. Each connection serves a single request and is then closed,
 * and every answer and relayed request carries "Connection: close". For a relayed request the body
 * (Content-Length or chunked) is read in full and sent with a plain Content-Length, and the
 * upstream's bytes are copied back unchanged until it closes. The destructor stops the acceptor,
 * shuts down the open connections and joins every thread.
 */
#include "testing/clusterfake/upload_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pkg/strx/strx.h"

namespace clusterfake {

namespace {

// 64 KiB; a client that sends more without ending its head is dropped unanswered.
constexpr size_t kMaxHead = 64 << 10;

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads from a connection, first what was read past the request's head.
class Conn {
 public:
  Conn(int fd, std::string pending) : fd_(fd), pending_(std::move(pending)) {}
  ssize_t Read(char* buf, size_t n) {
    // The bytes read along with the head are returned first, so the body is seen in the order it
    // was sent.
    if (pos_ < pending_.size()) {
      size_t k = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, k);
      pos_ += k;
      return static_cast<ssize_t>(k);
    }
    return ::recv(fd_, buf, n, 0);
  }
  // One line ending in CRLF, without it.
  bool Line(std::string& out) {
    out.clear();
    char c;
    // A line longer than 1024 bytes fails, as does a connection that closes before the newline.
    while (out.size() < 1024) {
      if (Read(&c, 1) != 1) return false;
      if (c == '\n') {
        // A bare LF also ends a line.
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out.push_back(c);
    }
    return false;
  }

 private:
  int fd_;
  std::string pending_;
  size_t pos_ = 0;
};

class LengthBody final : public StreamedBody {
 public:
  LengthBody(Conn& c, uint64_t left) : c_(c), left_(left) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // A reply of zero means the body has ended; Content-Length 0 ends it at once.
    if (left_ == 0) return size_t{0};
    ssize_t r = c_.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    // The connection ended or failed before the announced length arrived.
    if (r <= 0) return core::New("the client broke off the body");
    left_ -= static_cast<uint64_t>(r);
    return static_cast<size_t>(r);
  }

 private:
  Conn& c_;
  uint64_t left_;
};

class ChunkedBody final : public StreamedBody {
 public:
  explicit ChunkedBody(Conn& c) : c_(c) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return size_t{0};
    // left_ is what remains of the current chunk. started_ means a chunk came before, whose data
    // must be followed by an empty line before the next size line.
    if (left_ == 0) {
      std::string line;
      if (started_ && (!c_.Line(line) || !line.empty())) return Broken();
      started_ = true;
      if (!c_.Line(line)) return Broken();
      try {
        // The size is hex and stops at any ';' extension. Example: "1a;x=y" gives 26. A line that
        // is not hex throws and ends as Broken.
        left_ = std::stoull(line.substr(0, line.find(';')), nullptr, 16);
      } catch (const std::exception&) {
        return Broken();
      }
      if (left_ == 0) {
        // Skips the trailer lines up to the empty line that ends the body.
        while (c_.Line(line) && !line.empty()) {
        }
        done_ = true;
        return size_t{0};
      }
    }
    // Never reads past the current chunk, so the CRLF after it stays for the next call.
    ssize_t r = c_.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (r <= 0) return Broken();
    left_ -= static_cast<uint64_t>(r);
    return static_cast<size_t>(r);
  }

 private:
  core::Error Broken() { return core::New("the client broke off the chunked body"); }
  Conn& c_;
  uint64_t left_ = 0;
  bool started_ = false;
  bool done_ = false;
};

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    default:
      return "Status";
  }
}

// The handler's own Content-Length and Connection headers are dropped and replaced, so the framing
// always matches the body. A 204 gets neither a length nor a body.
std::string Serialize(const server::Response& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) {
    if (strx::EqualFold(name, "Content-Length") || strx::EqualFold(name, "Connection")) continue;
    out += name + ": " + value + "\r\n";
  }
  // Example: a body of "{}" gives "Content-Length: 2".
  if (r.status != 204) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (r.status != 204) out += r.body;
  return out;
}

}  // namespace

// Matches names case-insensitively; the first match wins, and a missing header gives an empty
// string.
std::string StreamedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strx::EqualFold(k, name)) return v;
  }
  return "";
}

UploadFront::UploadFront(int upstream_port, Picks picks, Handle handle)
    : upstream_port_(upstream_port), picks_(std::move(picks)), handle_(std::move(handle)) {
  // The zeroed address has port 0, so the kernel picks a free port, which getsockname then reads
  // back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("upload front: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started last, once port_ is known.
  acceptor_ = std::thread([this] { Accept(); });
}

UploadFront::~UploadFront() {
  // The acceptor is joined before the socket is closed, so it never polls a closed descriptor.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard l(mu_);
    // Shutting down the open connections wakes the Serve threads blocked in recv.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined after the lock is released, because each one locks mu_ as it exits.
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
}

std::string UploadFront::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void UploadFront::Accept() {
  while (!stop_) {
    // The 100 ms timeout lets the loop see stop_ even when no client connects.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(mu_);
    // Checked under the lock, so no connection is added once the destructor has begun collecting
    // them.
    if (stop_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    conns_.emplace_back([this, fd] {
      Serve(fd);
      std::lock_guard l(mu_);
      // The fd leaves the list before it is closed, so the destructor never shuts down a
      // descriptor number that may have been reused.
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

void UploadFront::Serve(int fd) {
  // The head, and whatever came with it.
  std::string data;
  size_t end = std::string::npos;
  // One 64 KiB stack buffer serves the head, the body relay and the copy back.
  char buf[64 << 10];
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  // The head includes the blank line that ends it; the rest becomes the body's first bytes.
  const std::string head = data.substr(0, end + 4);
  Conn conn(fd, data.substr(end + 4));

  StreamedRequest req;
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // Split at the first and last space. Example: "PUT /v2/images/x/file?a=b HTTP/1.1" gives method
  // "PUT" and path "/v2/images/x/file", which is not decoded.
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.rfind(' ');
  // A request line with fewer than two spaces is dropped without an answer.
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  req.method = first.substr(0, sp1);
  const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = target.substr(0, target.find('?'));
  for (size_t at = line_end + 2; at < end;) {
    size_t e = head.find("\r\n", at);
    const std::string line = head.substr(at, e - at);
    at = e + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading spaces are removed from the value.
    value.erase(0, value.find_first_not_of(' '));
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  // When the body is chunked, any Content-Length is ignored.
  req.chunked = strx::EqualFold(req.Header("Transfer-Encoding"), "chunked");
  uint64_t length = 0;
  if (!req.chunked && !req.Header("Content-Length").empty()) {
    length = std::stoull(req.Header("Content-Length"));
  }
  // The 100 Continue goes out before any body is read, so a client that waits for it sends the
  // body.
  if (strx::EqualFold(req.Header("Expect"), "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!WriteAll(fd, kContinue, sizeof kContinue - 1)) return;
  }
  std::unique_ptr<StreamedBody> body;
  if (req.chunked) {
    body = std::make_unique<ChunkedBody>(conn);
  } else {
    body = std::make_unique<LengthBody>(conn, length);
  }

  if (picks_(req.method, req.path)) {
    std::optional<server::Response> answer = handle_(req, *body);
    // When the handle returns no answer, the connection is closed without a reply.
    if (!answer) return;
    const std::string out = Serialize(*answer);
    WriteAll(fd, out.data(), out.size());
    return;
  }

  // Relayed: the whole body, then the head again with its length and "Connection: close".
  std::string whole;
  for (;;) {
    // A body that breaks off drops the connection with nothing relayed.
    auto n = body->Read(buf, sizeof buf);
    if (!n.ok()) return;
    if (*n == 0) break;
    whole.append(buf, *n);
  }
  std::string relayed = first + "\r\n";
  for (const auto& [k, v] : req.headers) {
    // These headers are dropped because the body is framed anew below.
    if (strx::EqualFold(k, "Connection") || strx::EqualFold(k, "Content-Length") ||
        strx::EqualFold(k, "Transfer-Encoding") || strx::EqualFold(k, "Expect")) {
      continue;
    }
    relayed += k + ": " + v + "\r\n";
  }
  // POST, PUT and PATCH always get a length, even "Content-Length: 0"; other methods get one only
  // when they have a body.
  if (!whole.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    relayed += "Content-Length: " + std::to_string(whole.size()) + "\r\n";
  }
  // Asking the upstream to close makes its end of stream mark the end of the copy loop below.
  relayed += "Connection: close\r\n\r\n" + whole;
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) ::close(up);
    return;
  }
  // The answer is copied byte for byte until the upstream closes or the client can no longer be
  // written to.
  if (WriteAll(up, relayed.data(), relayed.size())) {
    for (;;) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(fd, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(up);
}

}  // namespace clusterfake
