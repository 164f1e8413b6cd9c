/*
 * Opens listening sockets for the server. ListenTcp parses "host:port", resolves it, tries an IPv6
 * dual-stack wildcard before the chosen address when no host is given, and records the bound
 * address and port. ListenUnix binds a path with the requested mode. A Listener owns its
 * descriptor and, for a Unix socket, the file's device and inode, so Close unlinks the path only
 * while it is still the same file. FdCloser closes a descriptor on early error returns until
 * Release hands it to the Listener.
 */
#include "pkg/http/server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace server {

namespace {

// Connections the kernel holds before they are accepted. The server leaves newcomers there while
// it holds all it may, and accepts them as places free, so the queue is the waiting room of a
// burst: a full one drops a TCP client's handshake (it tries again a second later) and refuses a
// Unix client's connect. The kernel caps it at net.core.somaxconn (4096 by default).
constexpr int kBacklog = 4096;

std::string SystemText(int err) { return std::system_category().message(err); }

// The reason goes both into the message and in as the cause, so callers can reach the bare reason.
core::Error ListenError(std::string_view address, const std::string& reason) {
  core::Error cause = core::New(reason);
  return core::WithCause("failed to listen on " + std::string(address) + ": " + reason, cause);
}

// "ip:port" or "[ip]:port" of a socket address.
std::pair<std::string, int> Describe(const sockaddr_storage& ss) {
  // INET6_ADDRSTRLEN is large enough for the text of either family.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    int port = ntohs(in.sin_port);
    return {std::string(buf) + ":" + std::to_string(port), port};
  }
  // Only ListenTcp calls this, with the bound address of an IPv4 or IPv6 socket, so any family
  // other than AF_INET is read as IPv6.
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
  int port = ntohs(in6.sin6_port);
  return {"[" + std::string(buf) + "]:" + std::to_string(port), port};
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

// Binds and listens on one socket address; an empty text on success, else the reason.
std::string BindAndListen(FdCloser& sock, const sockaddr* addr, socklen_t len, bool dual_stack) {
  int one = 1;
  // SO_REUSEADDR lets a restart bind a port still held by connections in TIME_WAIT; a failure to
  // set it is ignored.
  setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) {
    int zero = 0;
    // Cleared explicitly because the system default for IPV6_V6ONLY may be on, which would keep
    // IPv4 clients out of the wildcard.
    setsockopt(sock.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(sock.fd, addr, len) != 0) return "bind: " + SystemText(errno);
  if (::listen(sock.fd, kBacklog) != 0) return "listen: " + SystemText(errno);
  return {};
}

}  // namespace

Listener::Listener(Listener&& other) noexcept { *this = std::move(other); }

// Close runs first so this object's own descriptor and socket file are released before it takes
// over the other's.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    family_ = other.family_;
    address_ = std::move(other.address_);
    port_ = other.port_;
    // Emptying the other's path keeps its destructor from unlinking the file now owned here.
    unix_path_ = std::exchange(other.unix_path_, {});
    unix_dev_ = other.unix_dev_;
    unix_ino_ = other.unix_ino_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

core::Error Listener::Chmod(mode_t mode) const {
  if (family_ != AF_UNIX) return core::New("chmod: not a unix socket");
  // This uses the stored path, so it changes whatever file stands at that path now.
  if (::chmod(address_.c_str(), mode) != 0) {
    return core::New("chmod " + address_ + ": " + SystemText(errno));
  }
  return {};
}

int Listener::ReleaseFd() { return std::exchange(fd_, -1); }

void Listener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (unix_path_.empty()) return;
  const std::string path = std::exchange(unix_path_, {});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;                   // gone already
  if (st.st_dev != unix_dev_ || st.st_ino != unix_ino_) return;  // not ours any more
  ::unlink(path.c_str());
}

core::Result<Listener> ListenTcp(std::string_view address) {
  // rfind keeps an IPv6 literal's colons in the host: "[::1]:8080" splits into "[::1]" and "8080".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return ListenError(address, "missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return ListenError(address, "too many colons in address");
  }
  if (port.empty()) return ListenError(address, "missing port in address");
  // Only an all-digit port is range-checked here, and the length test keeps stoi from overflowing
  // on "99999999999". A service name goes on to getaddrinfo.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoi(port) > 65535)) {
    return ListenError(address, "invalid port");
  }

  addrinfo hints{};
  // With no host, the lookup is IPv4-only and serves mainly to resolve the port; the IPv6 wildcard
  // is built below.
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return ListenError(address, std::string("lookup: ") + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(found, &freeaddrinfo);

  // Candidates in order of preference. No host: the IPv6 wildcard accepting IPv4 too, then
  // the IPv4 wildcard where IPv6 is missing. A name: its first IPv4 address, else its first.
  struct Candidate {
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool dual_stack = false;
  };
  std::vector<Candidate> candidates;
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (host.empty()) {
    Candidate any6;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(any6.addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_port;
    any6.len = sizeof in6;
    any6.dual_stack = true;
    candidates.push_back(any6);
  }
  Candidate chosen;
  // The picked address is the fallback when the host is empty and the only candidate otherwise.
  std::memcpy(&chosen.addr, pick->ai_addr, pick->ai_addrlen);
  chosen.len = pick->ai_addrlen;
  candidates.push_back(chosen);

  FdCloser sock{-1};
  std::string reason;
  for (const Candidate& c : candidates) {
    // The descriptor is overwritten only after a failed socket call, when it holds -1, so nothing
    // leaks.
    sock.fd = ::socket(c.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock.fd < 0) {
      reason = "socket: " + SystemText(errno);
      // EAFNOSUPPORT, for example IPv6 being unavailable, moves on to the next candidate; a failed
      // bind or listen ends the loop with no fallback.
      if (errno == EAFNOSUPPORT) continue;
      break;
    }
    reason = BindAndListen(sock, reinterpret_cast<const sockaddr*>(&c.addr), c.len, c.dual_stack);
    break;
  }
  if (!reason.empty()) return ListenError(address, reason);

  // getsockname reports the port the kernel chose when the address asked for port 0.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return ListenError(address, "getsockname: " + SystemText(errno));
  }
  Listener l;
  l.family_ = bound.ss_family;
  std::tie(l.address_, l.port_) = Describe(bound);
  l.fd_ = sock.Release();
  return l;
}

core::Result<Listener> ListenUnix(const std::string& path, mode_t mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for a terminating zero, hence the >= test; an empty path is refused with
  // the same error.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return ListenError(path, "bind: " + SystemText(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  FdCloser sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return ListenError(path, "socket: " + SystemText(errno));
  // The file that bind creates takes the socket's mode (less the umask).
  if (::fchmod(sock.fd, mode) != 0) return ListenError(path, "fchmod: " + SystemText(errno));
  // bind fails when the path already exists; a leftover file is not removed here.
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return ListenError(path, "bind: " + SystemText(errno));
  }
  struct stat st {};
  // The device and inode are read right after bind so that Close can later tell whether the path
  // still names this socket's file.
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    return ListenError(path, "stat: " + SystemText(err));
  }
  // The file was just created and no Listener will own it, so a failed listen unlinks it here.
  if (::listen(sock.fd, kBacklog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return ListenError(path, "listen: " + SystemText(err));
  }
  Listener l;
  l.family_ = AF_UNIX;
  l.address_ = path;
  l.unix_path_ = path;
  l.unix_dev_ = st.st_dev;
  l.unix_ino_ = st.st_ino;
  l.fd_ = sock.Release();
  return l;
}

}  // namespace server
