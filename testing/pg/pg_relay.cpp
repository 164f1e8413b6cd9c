/*
 * Relays each client connection to the PostgreSQL server on a thread of its own and, once armed,
 * cuts the connections when a client's stream matches. AcceptLoop accepts clients and starts the
 * Relay threads. Each Relay connects to the server, polls both sockets and copies bytes each way,
 * checking the client's bytes with CutsHere. The mutex mu_ guards the cut, the open socket set,
 * the thread list and the stopping flag.
 */
#include "testing/pg/pg_relay.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tmtest {

namespace {

using namespace std::chrono_literals;

// The client's last bytes kept for a needle split between two reads.
constexpr size_t kRelayTail = 64;
// How long the server has to act on the bytes of a cut before its connection ends.
constexpr auto kRelayCutSettle = 200ms;

// Loops until all n bytes are sent, retrying partial sends and EINTR; any error or zero-byte send
// gives false. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool RelaySendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

core::Result<std::unique_ptr<PgRelay>> PgRelay::Start(const database::Options& server) {
  std::unique_ptr<PgRelay> r(new PgRelay());
  r->server_ = server;
  auto listener = server::ListenTcp("127.0.0.1:0");
  if (!listener.ok()) return listener.error();
  r->listener_ = std::move(*listener);
  // The thread holds a raw pointer, and the destructor joins it before the object goes.
  r->acceptor_ = std::thread([p = r.get()] { p->AcceptLoop(); });
  return r;
}

PgRelay::~PgRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown, not close, wakes each Relay thread's poll or recv and leaves each fd for its own
    // thread to close.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_.fd(), SHUT_RDWR);  // wakes accept()
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : relays_) t.join();
}

database::Options PgRelay::Options() const {
  database::Options o = server_;
  o.host = "127.0.0.1";
  o.port = listener_.port();
  return o;
}

void PgRelay::Arm(Cut cut) {
  std::lock_guard lock(mu_);
  cut_ = std::move(cut);
  armed_ = true;
}

bool PgRelay::Track(int fd, bool add) {
  std::lock_guard lock(mu_);
  if (!add) {
    open_fds_.erase(fd);
    return true;
  }
  // Once stopping_ is set, a new server socket is refused, so the destructor's shutdown pass
  // cannot miss it.
  if (stopping_) return false;
  open_fds_.insert(fd);
  return true;
}

void PgRelay::CutAllBut(int kept) {
  std::lock_guard lock(mu_);
  for (int fd : open_fds_) {
    if (fd != kept) ::shutdown(fd, SHUT_RDWR);
  }
}

bool PgRelay::CutsHere(const std::string& seen, bool& after_seen, bool& deliver) {
  std::lock_guard lock(mu_);
  if (!armed_) return false;
  size_t from = 0;
  if (!after_seen) {
    // An empty `after` gives 0, so `at` is searched from the start. For example, with after
    // "BEGIN" and at "COMMIT", one read holding both cuts at once. Once after_seen is true, later
    // reads search for `at` from 0.
    const size_t at = cut_.after.empty() ? 0 : seen.find(cut_.after);
    if (at == std::string::npos) return false;
    after_seen = true;
    from = at + cut_.after.size();
  }
  if (seen.find(cut_.at, from) == std::string::npos) return false;
  // Disarming here makes the cut fire once, on one connection only, even when several carry the
  // text.
  armed_ = false;
  deliver = cut_.deliver;
  closed_until_ = std::chrono::steady_clock::now() + cut_.closed_for;
  done_.Set();
  return true;
}

void PgRelay::AcceptLoop() {
  for (;;) {
    int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    // Only EINTR and ECONNABORTED retry; any other failure, such as the one the destructor's
    // shutdown causes, ends the loop.
    if (client < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    std::lock_guard lock(mu_);
    if (stopping_ || client < 0) {
      if (client >= 0) ::close(client);
      return;
    }
    if (std::chrono::steady_clock::now() < closed_until_) {
      ::close(client);  // away: the connection ends before the server's first word
      continue;
    }
    open_fds_.insert(client);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

int PgRelay::ConnectServer() const {
  const std::string port = std::to_string(server_.port);
  // A host starting with '/' is a socket directory, and the socket file inside it is
  // .s.PGSQL.<port>, for example /tmp/.s.PGSQL.5432.
  if (server_.host.starts_with('/')) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = server_.host + "/.s.PGSQL." + port;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host = server_.host.empty() ? "localhost" : server_.host;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

void PgRelay::Relay(int client) {
  int server = ConnectServer();
  if (server >= 0 && !Track(server, true)) {
    ::close(server);
    server = -1;
  }
  std::string tail;
  bool after_seen = false;
  char buf[16384];
  while (server >= 0) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      const std::string seen = tail + std::string(buf, static_cast<size_t>(n));
      bool deliver = true;
      if (CutsHere(seen, after_seen, deliver)) {
        if (deliver) RelaySendAll(server, buf, static_cast<size_t>(n));
        // Every connection ends at once, idle ones too; the server acts on what it got on
        // this one, its answer unread, before this one ends as well.
        CutAllBut(server);
        std::this_thread::sleep_for(kRelayCutSettle);
        break;
      }
      if (!RelaySendAll(server, buf, static_cast<size_t>(n))) break;
      // At most kRelayTail bytes are kept, so a needle split across reads matches only when its
      // first part lies within those last bytes.
      tail = seen.substr(seen.size() - std::min(seen.size(), kRelayTail));
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      // Server replies pass straight through; a failed recv or send on either side ends this
      // connection.
      if (n <= 0 || !RelaySendAll(client, buf, static_cast<size_t>(n))) break;
    }
  }
  if (server >= 0) {
    Track(server, false);
    ::close(server);
  }
  Track(client, false);
  ::close(client);
}

}  // namespace tmtest
