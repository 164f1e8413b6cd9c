// The only file of the project that uses Boost.Beast and Asio.
#include "pkg/http/server/server.h"

// <utility> must come before asio/awaitable.hpp with Boost 1.74.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/server/target.h"
#include "pkg/http/server/worker_pool.h"
#include "pkg/logcore/context.h"

namespace server {

const core::Error kClientGone = core::New("client went away");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using Clock = std::chrono::steady_clock;

constexpr auto kNever = Clock::time_point::max();
// How long a connection closed after an error answer is drained, so that the client reads
// the answer instead of a reset caused by its unread request bytes.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;
// The request headers a connection may send: as much as its body limit, from 16 KiB up to
// 1 MiB (1 MiB without a body limit). A server for small requests (the monitoring ports) thus
// keeps each connection's buffers small.
std::size_t HeaderLimit(std::size_t body_limit) {
  if (body_limit == 0) return 1 << 20;
  return std::clamp<std::size_t>(body_limit, 16 * 1024, 1 << 20);
}

// The most trailer bytes of a chunked body: as many as the headers may have, and fewer than
// the parser can hold in one field.
std::size_t TrailerLimit(std::size_t body_limit) {
  return std::min<std::size_t>(HeaderLimit(body_limit), 65535 - 16);
}

// At max_connections, a connection whose request has come closes one that is idle between
// requests or whose request has not arrived in the time a request takes to arrive, the one that
// has waited longest; a connection whose request may be waiting is never closed for it: then the
// new one is refused. Memory that a burst of large requests took is given back when their
// connections end.
// How long a new connection that has sent nothing is kept, when those that have sent nothing
// fill their share and newcomers wait, and the server has no read-header (or read) time-out to
// take it from: a client may take a while to write after it connects (an event loop that runs
// other work first, a loaded machine), and one closed meanwhile sees a reset instead of an
// answer. A port whose clients send at once takes a shorter Options::silent_grace.
constexpr auto kSilentGraceWithoutTimeOut = std::chrono::seconds(5);
// How long the rest of a begun request may take: a client writes a request at once, so once its
// first bytes are read, the rest follows within milliseconds unless the client sends it a byte at
// a time (or not at all).
constexpr auto kRestGrace = std::chrono::milliseconds(10);
// Connections that have not sent anything yet, with those being answered 503, held at once
// beside the places (as many as the places, at the least this): a burst of clients a few times
// the size of a small cap is held until it writes. Past those, newcomers wait in the listen
// backlog.
constexpr std::size_t kShareAtLeast = 64;
// A connection's read buffer keeps at most this much capacity between requests.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// Request bytes released by ended connections after which free memory is given back.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;
// Connections ended after which free memory is given back once none is open any more: a burst
// of small requests leaves what their handlers freed with the allocator too, spread over the
// arenas of the workers that served them at once.
constexpr std::size_t kTrimAfterConnections = 16;

auto Awaitable(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Clock::time_point After(Clock::time_point from, core::Duration d) {
  return d > core::Duration::zero() ? from + std::chrono::duration_cast<Clock::duration>(d)
                                    : kNever;
}

core::Duration OrElse(core::Duration d, core::Duration fallback) {
  return d == core::Duration::zero() ? fallback : d;
}

bool IsUnix(Socket& sock) {
  error_code ec;
  auto ep = sock.local_endpoint(ec);
  return !ec && ep.data()->sa_family == AF_UNIX;
}

std::string PeerText(Socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ep.data()->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ep.data());
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ep.data()->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ep.data());
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // A Unix socket has no address: the caller is named by its credentials, which the kernel
  // recorded when it connected.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    return "uid=" + std::to_string(cred.uid) + ",pid=" + std::to_string(cred.pid);
  }
  return "@";
}

// Whether the client has sent bytes that have not been read yet (the start of a request, or all
// of it), or has ended the connection (then there is nothing to wait for).
enum class Unread { kNothing, kBytes, kEnd };
Unread UnreadOf(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Unread::kBytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Unread::kNothing;
  return Unread::kEnd;
}

// Whether a listening socket has a connection waiting in its backlog.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Whether the peer of a Unix socket has closed its end entirely. Only a shutdown of its sending
// side (a half-close, after which it still reads the answer) shows as the end of the stream
// alone; its close also hangs the connection up.
bool HungUp(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// A header value must not end the header line early.
std::string HeaderValue(const std::string& value) {
  std::string out = value;
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Why a request's Transfer-Encoding is refused: 400 when the body's end cannot be trusted, 501
// for a coding the server does not decode; 0 when the request may be read. Only "chunked" is
// decoded, and it must be the last coding, applied once; Beast alone would read a body that
// ends in another coding as a further request.
int TransferEncodingRefusal(const http::fields& fields, unsigned version) {
  auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  if (version < 11 || fields.count(http::field::content_length) > 0) return 400;
  std::vector<std::string> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      std::size_t comma = std::min(list.find(','), list.size());
      std::string_view item = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.emplace_back(item);
    }
  }
  auto chunked = [](const std::string& c) { return beast::iequals(c, "chunked"); };
  if (codings.empty() || !chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), chunked) > 1) {
    return 400;
  }
  return codings.size() > 1 ? 501 : 0;
}

class Connection;
struct Shared;

// The time its request's headers may take to arrive, counted from the accept: how long a
// refused connection is held for its client to write, and (unless the options set a shorter
// one) how long a new connection that has sent nothing is kept when its share is full.
Clock::duration HeaderGrace(const Timeouts& to) {
  const core::Duration d = OrElse(to.read_header, to.read_request);
  if (d <= core::Duration::zero()) return kSilentGraceWithoutTimeOut;
  return std::chrono::duration_cast<Clock::duration>(d);
}

Clock::duration SilentGrace(const Options& o) {
  if (o.silent_grace > core::Duration::zero()) {
    return std::chrono::duration_cast<Clock::duration>(o.silent_grace);
  }
  return HeaderGrace(o.timeouts);
}

// The sweep's wait on an injected clock: the clock's timer fires on a thread of the clock and
// hands the sweep to the I/O thread, unless Serve has ended meanwhile.
struct ClockSweepGate {
  std::mutex mu;
  Shared* shared = nullptr;  // null once Serve ends
};

// What the accept loop and the connections share. It lives on Serve's stack; everything that
// refers to it has ended before Serve returns (the I/O context runs until then, and the pool
// is joined).
struct Shared {
  Shared(asio::io_context& io, Acceptor& acceptor, WorkerPool& pool, const Handler& handler,
         const Options& options, core::Context ctx, core::CancelFunc cancel, logcore::Logger log,
         std::string address)
      : io(io),
        acceptor(acceptor),
        pool(pool),
        handler(handler),
        options(options),
        ctx(std::move(ctx)),
        cancel(std::move(cancel)),
        log(std::move(log)),
        address(std::move(address)),
        header_grace(HeaderGrace(options.timeouts)),
        silent_grace(SilentGrace(options)),
        sweep(io),
        resume(io) {
    if (options.clock) {
      clock_gate = std::make_shared<ClockSweepGate>();
      clock_gate->shared = this;
    }
  }
  ~Shared() {
    if (!clock_gate) return;
    {
      std::lock_guard lock(clock_gate->mu);
      clock_gate->shared = nullptr;
    }
    clock_sweep.reset();
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  asio::io_context& io;
  Acceptor& acceptor;
  WorkerPool& pool;
  const Handler& handler;
  const Options& options;
  core::Context ctx;        // parent of the request contexts
  core::CancelFunc cancel;  // ends ctx
  // Set on the I/O thread; a worker that writes an answer reads it to choose keep-alive.
  std::atomic<bool> stopping{false};
  core::Error error;
  // Every connection. A new one holds a place among the served ones (`placed`) only once its
  // first bytes have come; until then it is one of the share (`in_share`) of those that have sent
  // nothing, and so is one refused for want of a place while it is answered 503. Connections
  // closed to make room leave both counts at once, the set once their coroutine has ended
  // (which a burst of accepts may come before).
  std::set<Connection*> connections;
  std::size_t placed = 0;
  std::size_t in_share = 0;
  std::uint64_t accepted = 0;  // connections accepted so far
  logcore::Logger log;
  std::string address;
  // How long a refused connection is held for its client's request.
  const Clock::duration header_grace;
  // How long a new connection that has sent nothing is kept once the share is full.
  const Clock::duration silent_grace;
  // A burst of refusals: from the first refused connection until the load has fallen to half
  // the cap, so that a flood is logged twice, not once per connection.
  bool refusing = false;
  std::uint64_t refused_in_burst = 0;
  bool accept_failing = false;

  // Bytes that ended connections had buffered, and connections ended, since the allocator last
  // gave free memory back.
  std::size_t released_bytes = 0;
  std::size_t ended_connections = 0;

  // One timer for the time-outs of all connections, due at the earliest deadline it knows of.
  // A connection only records its deadline; the timer is moved only when a deadline comes
  // before the one it waits for, which is rare under load (new deadlines lie further ahead),
  // so that a request does not re-arm a timer of its own.
  asio::steady_timer sweep;
  Clock::time_point sweep_at = kNever;
  // With an injected clock, the sweep waits on one of its timers instead.
  std::shared_ptr<ClockSweepGate> clock_gate;
  std::unique_ptr<clocking::Timer> clock_sweep;
  // The accept loop waits on it (due never) while the share is full, until a connection leaves
  // the share or one in it has been silent past its grace (ResumeAccept).
  asio::steady_timer resume;
  bool accept_paused = false;
  // The time of the time-outs: the injected clock's, on the steady clock's scale.
  Clock::time_point Now() const {
    if (!options.clock) return Clock::now();
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(options.clock->Now().time_since_epoch()));
  }
  // Makes sure the sweep runs by `deadline`.
  void Watch(Clock::time_point deadline);
  // Closes the connections past their deadline and waits for the next deadline.
  void Sweep();
  void StopSweep();

  void BeginStop();
  // Close enough to the cap that a connection may be closed for a newcomer before a read begun
  // now has been handled.
  bool NearCap() const {
    return options.max_connections > 0 && 2 * Placed() >= options.max_connections;
  }
  bool Full() const { return options.max_connections > 0 && placed >= options.max_connections; }
  std::size_t Placed() const { return placed; }
  // The connections that have sent nothing, and the refused ones, fill their share: as many as
  // the places, at the least kShareAtLeast (no limit without a cap).
  bool ShareFull() const {
    return options.max_connections > 0 &&
           in_share >= std::max(options.max_connections, kShareAtLeast);
  }
  // Gives a connection whose first bytes have come a place, making room at the cap: closes the
  // one that has waited longest among those idle between requests or whose request is overdue
  // (CanMakeRoom). False when there is none (every other may have a request waiting or is busy
  // with a handler): the connection is then refused (NoteRefused).
  bool Place(Connection* c);
  bool CloseLongestWaiting();
  // Makes room in the full share for a newcomer waiting in the backlog: closes the connection
  // that has sent nothing for longest, once that is `silent_grace`. Else, when there is such a
  // connection, has the sweep resume the accept loop by the time its grace ends.
  bool CloseLongestSilent();
  // Wakes the accept loop paused on a full share.
  void ResumeAccept() {
    if (accept_paused) resume.cancel();
  }
  void Opened(Connection* c);
  // Counts and logs a connection refused for want of a place.
  void NoteRefused();
  void Ended(Connection* c, std::size_t buffered);
};

// Runs `fn` on the worker pool and completes on the I/O context with its result.
template <class Fn, class Token>
auto AsyncOnPool(Shared& s, Fn fn, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [&s, fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(s.io);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        s.pool.Submit([h, fn = std::move(fn), work]() mutable {
          Response r = fn();
          asio::post(work.get_executor(), [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        });
      },
      token);
}

// The connection's descriptor as a synchronous stream that never waits: a worker writes an
// answer through it with what the socket takes at once, and hands the rest (EAGAIN: the
// client reads slowly, or the answer is larger than the socket's buffer) to the I/O thread.
// Only the descriptor is used, never the I/O thread's socket object, which is not shared.
class SendNow {
 public:
  explicit SendNow(int fd) : fd_(fd) {}

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::array<iovec, 16> iov;
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

// An answer on its way: the message and the serializer that tracks how much of it is written.
// A worker may begin the write and the I/O thread end it, so both live outside either.
class Outgoing {
 public:
  // The message as the server answers `res` (taking its body): the header rules of Fill, no
  // body for HEAD and for the statuses that have none.
  void Prepare(Response& res, unsigned version, bool head, bool keep_alive) {
    const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
    if (head || no_body) {
      auto& out = empty_.emplace();
      Fill(out, res, version, keep_alive);
      if (!no_body) out.content_length(res.body.size());
      empty_sr_.emplace(out);
    } else {
      auto& out = full_.emplace();
      Fill(out, res, version, keep_alive);
      out.body() = std::move(res.body);
      out.prepare_payload();
      full_sr_.emplace(out);
    }
  }

  // Writes what `fd` takes without waiting. False when the connection failed; done() tells
  // whether the whole answer went.
  bool SendWithoutWaiting(int fd) {
    SendNow stream(fd);
    error_code ec;
    if (empty_sr_) {
      http::write(stream, *empty_sr_, ec);
    } else {
      http::write(stream, *full_sr_, ec);
    }
    if (!ec) {
      // Written whole: the message goes here, on the worker, not on the I/O thread.
      empty_sr_.reset();
      empty_.reset();
      full_sr_.reset();
      full_.reset();
      return true;
    }
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  bool done() {
    if (empty_sr_) return empty_sr_->is_done();
    return !full_sr_ || full_sr_->is_done();
  }

  // Writes the rest on the I/O thread; false when the connection failed.
  asio::awaitable<bool> Finish(Socket& sock) {
    error_code ec;
    if (empty_sr_) {
      co_await http::async_write(sock, *empty_sr_, Awaitable(ec));
    } else {
      co_await http::async_write(sock, *full_sr_, Awaitable(ec));
    }
    co_return !ec;
  }

 private:
  template <class Message>
  static void Fill(Message& out, const Response& res, unsigned version, bool keep_alive) {
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
          beast::iequals(name, "Transfer-Encoding")) {
        continue;  // the server sets these
      }
      out.insert(name, HeaderValue(value));
    }
    out.keep_alive(keep_alive);
  }

  // The serializers refer to the messages: they are made after them and never moved.
  std::optional<http::response<http::empty_body>> empty_;
  std::optional<http::serializer<false, http::empty_body>> empty_sr_;
  std::optional<http::response<http::string_body>> full_;
  std::optional<http::serializer<false, http::string_body>> full_sr_;
};

Response CallHandler(const Handler& handler, Request& req) {
  try {
    return handler(req);
  } catch (...) {
    Response r = Response::Text(500, "Internal Server Error\n");
    r.headers.Set("Connection", "close");
    return r;
  }
}

// What the worker that wrote an answer tells the I/O thread.
struct Handed {
  bool keep_alive = false;
  bool failed = false;  // the connection failed while the worker wrote
  Clock::time_point answered_at;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A new connection, one of the share until its first bytes come.
  Connection(Shared& s, Socket sock)
      : s_(s),
        sock_(std::move(sock)),
        peer_(PeerText(sock_)),
        unix_(IsUnix(sock_)),
        waiting_since_(s.Now()),
        accepted_(++s.accepted) {}

  // A connection whose coroutine was dropped without ending (an exception thrown inside an
  // operation of the I/O context, outside the coroutine) leaves the server's list all the same.
  ~Connection() {
    if (!ended_) s_.Ended(this, peak_buffered_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The coroutine holds the connection until it ends.
  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) {
    try {
      co_await self->Serve();
    } catch (const std::exception&) {
      // Only a fault of this file can get here; the connection is dropped.
    }
    self->deadline_ = kNever;
    self->CloseSocket();
    self->ended_ = true;
    self->s_.Ended(self.get(), self->peak_buffered_);
  }

  // Closes the connection when it waits for a request, or was refused (graceful stop).
  void CloseIfIdle() {
    if (idle_ || refused_) CloseSocket();
  }

  // A placed connection that may be closed to make room at `now`: idle since its last answer;
  // or waiting for the rest of a request for kRestGrace since it began. In every case only with
  // no byte of the client's unread, neither in its socket nor taken from it by a read whose
  // completion has not run yet (either may be a whole request that the I/O thread has not come
  // to). Never while a handler runs or its answer is written, nor before its first request has
  // been read (it was placed because its bytes had come). Costs a system call when the state
  // allows it: ask only candidates.
  bool CanMakeRoom(Clock::time_point now) {
    if (hold_ != Hold::kPlace || !sock_.is_open() || !(idle_ || reading_) || taken_) return false;
    if (idle_ && !served_) return false;
    if (reading_ && now - waiting_since_ < kRestGrace) return false;
    return UnreadOf(sock_.native_handle()) != Unread::kBytes;
  }
  // Whether its state alone allows closing it (CanMakeRoom without the system call).
  bool Waiting() const { return hold_ == Hold::kPlace && (idle_ || reading_) && sock_.is_open(); }
  // One of the share that has sent nothing since it connected (neither placed nor refused).
  bool Silent() const { return hold_ == Hold::kShare && !refused_ && sock_.is_open(); }
  // A silent connection that may be closed to let a newcomer into the share at `now`: silent
  // for `grace` since its accept, with nothing of its client's waiting in its socket (its first
  // bytes may have come and the I/O thread not seen them yet).
  bool CanLeaveShare(Clock::time_point now, Clock::duration grace) {
    return Silent() && now - waiting_since_ >= grace &&
           UnreadOf(sock_.native_handle()) != Unread::kBytes;
  }
  // Leaves the share for a place (Shared::Place).
  void TakePlace() { hold_ = Hold::kPlace; }
  // Where it is counted, for Shared's counts; kNone once closed to make room.
  enum class Hold { kShare, kPlace, kNone };
  Hold hold() const { return hold_; }
  bool refused() const { return refused_; }
  // Since when it waits: since the end of its last answer or since the first byte of the
  // request it reads (a new connection: since its accept).
  Clock::time_point waiting_since() const { return waiting_since_; }
  // Its place in the order of accepts: tells apart connections that began waiting at the same
  // time (a coarse or injected clock).
  std::uint64_t accepted() const { return accepted_; }
  // Closes it to make room for a newcomer: it holds no place (nor share) from now on.
  void MakeRoom() {
    hold_ = Hold::kNone;
    CloseSocket();
  }

  Clock::time_point deadline() const { return deadline_; }
  // Past its deadline: closing the socket cancels whatever operation is pending on it.
  void Expire() {
    deadline_ = kNever;
    CloseSocket();
  }

 private:
  // The connection's socket as Beast reads a request from it: each read notes whether it takes
  // bytes that wait already (NoteRead).
  struct RequestReads {
    using executor_type = Socket::executor_type;
    Connection& c;
    executor_type get_executor() { return c.sock_.get_executor(); }
    template <class Buffers, class ReadHandler>
    void async_read_some(const Buffers& buffers, ReadHandler&& handler) {
      c.NoteRead();
      c.sock_.async_read_some(buffers, [&c = c, next = std::forward<ReadHandler>(handler)](
                                           error_code ec, std::size_t n) mutable {
        c.taken_ = false;
        std::move(next)(ec, n);
      });
    }
  };

  // A read that finds bytes waiting takes them at once, but its completion, which handles them,
  // runs only after what the I/O thread has queued before it: until then the connection must not
  // pass for one that waits for its request. Asked only near the cap, where a connection may be
  // closed for a newcomer meanwhile.
  void NoteRead() { taken_ = s_.NearCap() && UnreadOf(sock_.native_handle()) != Unread::kNothing; }

  void SetDeadline(Clock::time_point t) {
    deadline_ = t;
    if (t != kNever) s_.Watch(t);
  }

  void CloseSocket() {
    error_code ignored;
    if (on_worker_) {
      // A worker writes on the descriptor: it stays open (closed, its number could be reused
      // by a new connection), and the connection ends once the worker is done.
      sock_.shutdown(Socket::shutdown_both, ignored);
      return;
    }
    sock_.close(ignored);
  }

  asio::awaitable<void> Serve() {
    const Timeouts& to = s_.options.timeouts;
    auto start = waiting_since_;  // the accept
    // One of the share until its first bytes come: it buffers nothing and holds no place, so
    // that connections that send nothing cannot keep those that do from being served. Then it
    // takes a place, or is refused when none is free and none can be made.
    SetDeadline(After(start, OrElse(to.read_header, to.read_request)));
    if (!co_await AwaitFirstBytes()) co_return;
    if (!s_.Place(this)) {
      refused_ = true;
      s_.NoteRefused();
      co_await Refuse();
      co_return;
    }
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      if (buf.size() == 0) {
        // Waiting for the next request: idle, closed by a graceful stop.
        if (s_.stopping) co_return;
        // What the last request needed is not kept while the connection waits for the next.
        if (buf.capacity() > kKeptBuffer) buf.shrink_to_fit();
        idle_ = true;
        if (!first) waiting_since_ = s_.Now();
        SetDeadline(first ? After(start, OrElse(to.read_header, to.read_request))
                          : After(s_.Now(), OrElse(to.idle, to.read_request)));
        // Read, not wait for readability: the reactor re-registers the socket for every wait,
        // while a read that finds nothing just stays queued for the next event.
        error_code ec;
        NoteRead();
        const std::size_t n = co_await sock_.async_read_some(
            buf.prepare(std::clamp<std::size_t>(buf.capacity(), 1024, kKeptBuffer)), Awaitable(ec));
        taken_ = false;
        buf.commit(n);
        idle_ = false;
        if (ec || !sock_.is_open()) co_return;
      }
      // A later request's time counts from its first byte, also when it came with the last one.
      if (!first) start = s_.Now();
      first = false;
      idle_ = false;
      reading_ = true;
      waiting_since_ = start;
      auto request_deadline = After(start, to.read_request);
      SetDeadline(
          std::min(After(start, OrElse(to.read_header, to.read_request)), request_deadline));

      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(HeaderLimit(s_.options.body_limit)));
      // boost::none would mean no limit, but Boost 1.74 compares it wrongly with a
      // Content-Length; the largest value does the same.
      parser.body_limit(s_.options.body_limit > 0 ? std::uint64_t{s_.options.body_limit}
                                                  : std::numeric_limits<std::uint64_t>::max());
      error_code ec;
      RequestReads reads{*this};
      taken_ = buf.size() > 0;  // read, not parsed yet: may be a whole request
      co_await http::async_read_header(reads, buf, parser, Awaitable(ec));
      taken_ = false;
      if (!ec) {
        const int refusal = TransferEncodingRefusal(parser.get(), parser.get().version());
        if (refusal == 400) {
          co_await AnswerError(400);
          co_return;
        }
        if (refusal == 501) {
          co_await AnswerError(501);
          co_return;
        }
      }
      if (!ec && !parser.is_done()) {
        if (parser.get().version() >= 11 &&
            beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(sock_, asio::buffer(kContinue), Awaitable(ec));
          if (ec) co_return;
        }
        SetDeadline(request_deadline);
        // The trailer of a chunked body is header fields that the parser does not count: it
        // stays in the buffer until it ends, so the buffer's cap bounds it (431 past it), also
        // below the size of one field that the parser can hold.
        buf.max_size(std::max(TrailerLimit(s_.options.body_limit), buf.size()));
        taken_ = buf.size() > 0;
        co_await http::async_read(reads, buf, parser, Awaitable(ec));
        taken_ = false;
        buf.max_size(std::numeric_limits<std::size_t>::max());
      }
      reading_ = false;
      peak_buffered_ = std::max(peak_buffered_, buf.capacity() + parser.get().body().capacity());
      if (ec) {
        co_await AnswerReadError(ec);
        co_return;
      }
      served_ = true;
      auto& msg = parser.get();

      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      std::optional<std::string> path = PercentDecode(RawPath(req.target));
      if (!path || path->empty() || path->front() != '/') {
        co_await AnswerError(400);
        co_return;
      }
      req.path = std::move(*path);
      req.query = std::string(RawQuery(req.target));
      for (const auto& f : msg) {
        req.headers.Add(std::string(f.name_string()), std::string(f.value()));
      }
      req.body = std::move(msg.body());
      req.remote_address = peer_;
      const unsigned version = msg.version();
      const bool head = msg.method() == http::verb::head;
      bool keep_alive = msg.keep_alive();

      Response res;
      error_code ignored;
      if (!s_.options.handler_blocks) {
        // Answers at once: called here, without the hand-over to a worker and back. The
        // client cannot be seen going away meanwhile, so the request's context is the server's.
        req.ctx = s_.ctx;
        res = CallHandler(s_.handler, req);
      } else {
        SetDeadline(kNever);
        auto [ctx, cancel_cause] = core::WithCancelCause(s_.ctx);
        req.ctx = ctx;
        core::CancelFunc cancel = [cancel_cause] { cancel_cause({}); };
        WatchClient(cancel_cause, false);
        // The worker that ran the handler also writes the answer, as far as the socket takes
        // it at once: the client gets it without waiting for the I/O thread, which then only
        // ends what is left and reads the next request. Meanwhile the I/O thread leaves the
        // descriptor open (the connection is busy: no time-out or eviction closes it).
        Outgoing out;
        Handed handed;
        auto call = [&, fd = sock_.native_handle()] {
          Response r = CallHandler(s_.handler, req);
          cancel();
          if (r.takeover) return r;
          req = Request();  // freed here rather than on the I/O thread
          handed.keep_alive = Settle(r, keep_alive);
          handed.answered_at = s_.Now();
          try {
            out.Prepare(r, version, head, handed.keep_alive);
            handed.failed = !out.SendWithoutWaiting(fd);
          } catch (const std::exception&) {
            handed.failed = true;  // as on the I/O thread: the connection is dropped
          }
          return Response();
        };
        on_worker_ = true;
        res = co_await AsyncOnPool(s_, call, asio::use_awaitable);
        on_worker_ = false;
        sock_.cancel(ignored);  // ends WatchClient
        if (!res.takeover) {
          if (handed.failed) co_return;
          if (!out.done()) {
            SetDeadline(After(handed.answered_at, to.write));
            if (!co_await out.Finish(sock_)) co_return;
          }
          if (!handed.keep_alive) {
            sock_.shutdown(Socket::shutdown_send, ignored);
            co_return;
          }
          continue;
        }
      }

      if (res.takeover) {
        co_await TakeOver(res);
        co_return;
      }
      keep_alive = Settle(res, keep_alive);
      SetDeadline(After(s_.Now(), to.write));
      if (!co_await Write(res, version, head, keep_alive)) co_return;
      if (!keep_alive) {
        sock_.shutdown(Socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // Makes a handler's answer one the server can send, and tells whether the connection stays
  // open after it: not when the client or the answer closes it, nor once the server stops.
  // Called on the I/O thread or on the worker that ran the handler.
  bool Settle(Response& res, bool keep_alive) const {
    if (res.status < 100 || res.status > 999) res = Response::Text(500, "Internal Server Error\n");
    return keep_alive && !s_.stopping.load() &&
           !beast::iequals(res.headers.Get("Connection"), "close");
  }

  // Writes the answer (taking its body); false when the connection failed.
  asio::awaitable<bool> Write(Response& res, unsigned version, bool head, bool keep_alive) {
    Outgoing out;
    out.Prepare(res, version, head, keep_alive);
    const bool written = co_await out.Finish(sock_);
    co_return written;
  }

  asio::awaitable<void> AnswerReadError(error_code ec) {
    if (ec == http::error::body_limit) {
      if (s_.options.metrics) s_.options.metrics->RequestRefused(Metrics::Refusal::kBodyTooLarge);
      co_await AnswerError(413);
    } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      if (s_.options.metrics) {
        s_.options.metrics->RequestRefused(Metrics::Refusal::kHeadersTooLarge);
      }
      co_await AnswerError(431);
    } else if (ec.category() == http::make_error_code(http::error::need_more).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await AnswerError(400);
    }
    // Anything else: the client went away or a time-out closed the socket.
  }

  // Waits, without reading, until the client has sent something: true once bytes wait in the
  // socket (left there, so that a connection closed meanwhile for the share is seen to have
  // them), false when the client has gone or the connection was closed.
  // The socket is asked before each wait: the reactor reports readiness once, when it comes,
  // and bytes that came before the wait began (before the accept, even) wake no wait.
  asio::awaitable<bool> AwaitFirstBytes() {
    const int fd = sock_.native_handle();
    for (;;) {
      switch (UnreadOf(fd)) {
        case Unread::kBytes:
          co_return true;
        case Unread::kEnd:
          co_return false;
        case Unread::kNothing:
          break;
      }
      error_code ec;
      co_await sock_.async_wait(Socket::wait_read, Awaitable(ec));
      if (ec || !sock_.is_open()) co_return false;
    }
  }

  // A connection whose request came when no place was free: answered 503 at once, and closed
  // once the client has sent the rest of what it meant to and closed its end, or when the time
  // its request's headers may take has passed. Closed with its request unread, the connection
  // would reset (a Unix socket refuses a further write; TCP resets the connection over the
  // unread bytes), and the client might see no answer at all.
  asio::awaitable<void> Refuse() {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    SetDeadline(s_.Now() + s_.header_grace);
    error_code ec;
    co_await asio::async_write(sock_, asio::buffer(kBusy), Awaitable(ec));
    if (ec) co_return;
    sock_.shutdown(Socket::shutdown_send, ec);
    std::array<char, 16384> scratch;
    std::size_t drained = 0;
    while (!ec && drained < kLingerBytes) {
      drained += co_await sock_.async_read_some(asio::buffer(scratch), Awaitable(ec));
    }
  }

  // Answers a request that cannot be served and closes the connection. The body repeats the
  // status line ("413 Payload Too Large"), so that the two never tell different things.
  asio::awaitable<void> AnswerError(int status) {
    if (!sock_.is_open()) co_return;
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    Response res = Response::Text(
        status, std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\n");
    SetDeadline(After(s_.Now(), OrElse(s_.options.timeouts.write, std::chrono::seconds(5))));
    if (!co_await Write(res, 11, false, false)) co_return;
    // Drain what the client still sends for a short while, then close.
    error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    SetDeadline(s_.Now() + kLinger);
    std::array<char, 16384> scratch;
    std::size_t drained = 0;
    while (!ec && drained < kLingerBytes) {
      drained += co_await sock_.async_read_some(asio::buffer(scratch), Awaitable(ec));
    }
  }

  // Ends the request's context, with the cause kClientGone, when the client goes away while the
  // handler runs. A client that only shuts down its sending side after the request (a
  // half-close: it has sent all, and still reads) is answered. On a Unix socket the two differ:
  // a departure hangs the connection up, a half-close only ends the stream, after which the
  // watch waits for the hang-up (`half_closed`). On TCP both show as the same end of the stream
  // until an answer is written, so there the end of the stream counts as a departure; a reset
  // is one on both.
  void WatchClient(core::CancelCauseFunc cancel, bool half_closed) {
    const int fd = sock_.native_handle();
    auto check = [self = shared_from_this(), cancel, fd](error_code ec) {
      if (ec || !self->sock_.is_open()) return;
      switch (UnreadOf(fd)) {
        case Unread::kBytes:
          return;  // a pipelined request: it is read after this answer
        case Unread::kNothing:
          self->WatchClient(cancel, false);  // woken for nothing: wait again
          return;
        case Unread::kEnd:
          if (self->unix_ && !HungUp(fd)) {
            self->WatchClient(cancel, true);
          } else {
            cancel(kClientGone);
          }
          return;
      }
    };
    // After the end of the stream the socket stays readable: only a hang-up or an error is
    // waited for then. One that came before the wait began is seen by the check after it.
    sock_.async_wait(half_closed ? Socket::wait_error : Socket::wait_read, std::move(check));
    if (half_closed && HungUp(fd)) cancel(kClientGone);
  }

  // Hands the raw socket to the response's takeover function on a worker thread, then closes
  // it. (Named locals instead of temporaries in co_await expressions: GCC 12 mishandles
  // temporaries with destructors there.)
  asio::awaitable<void> TakeOver(Response& res) {
    error_code ec;
    int fd = sock_.release(ec);
    if (ec || fd < 0) co_return;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto job = [fd, &takeover = res.takeover] {
      try {
        takeover(fd);
      } catch (...) {
      }
      ::close(fd);
      return Response();
    };
    co_await AsyncOnPool(s_, job, asio::use_awaitable);
  }

  Shared& s_;
  Socket sock_;
  std::string peer_;
  const bool unix_;  // a Unix socket: a hang-up tells a departure from a half-close
  Hold hold_ = Hold::kShare;
  bool refused_ = false;  // found no place when its request came: only answered 503
  Clock::time_point deadline_ = kNever;
  Clock::time_point waiting_since_;
  const std::uint64_t accepted_;
  bool ended_ = false;    // Run has reported the end
  bool idle_ = true;      // waits for a request (from the start)
  bool reading_ = false;  // a request has begun and is not read whole yet
  bool served_ = false;   // a request has been read whole: a later wait is one between requests
  // Bytes that may make a whole request have been taken from the socket and are not handled
  // yet: by a read whose completion has not run, or in the buffer, waiting to be parsed.
  bool taken_ = false;
  bool on_worker_ = false;         // a worker runs the handler and writes the answer
  std::size_t peak_buffered_ = 0;  // the most request bytes held at once
};

void Shared::Watch(Clock::time_point deadline) {
  if (deadline >= sweep_at) return;  // the sweep comes first and then waits for this one
  sweep_at = deadline;
  if (clock_gate) {
    // Replacing the timer stops the wait for the later time.
    clock_sweep = options.clock->AfterFunc(deadline - Now(), [gate = clock_gate] {
      std::lock_guard lock(gate->mu);
      if (Shared* s = gate->shared) asio::post(s->io, [s] { s->Sweep(); });
    });
    return;
  }
  sweep.expires_at(deadline);  // the wait for the later time ends as cancelled
  sweep.async_wait([this](error_code ec) {
    if (!ec) Sweep();
  });
}

void Shared::Sweep() {
  const auto now = Now();
  auto next = kNever;
  for (Connection* c : connections) {
    const auto deadline = c->deadline();
    if (deadline <= now) {
      c->Expire();  // leaves the set later, when its coroutine has ended
    } else {
      next = std::min(next, deadline);
    }
  }
  sweep_at = kNever;
  if (next != kNever) Watch(next);
  // The loop paused on a full share looks again: a silent connection may be past its grace.
  ResumeAccept();
}

void Shared::StopSweep() {
  sweep_at = kNever;
  sweep.cancel();
  clock_sweep.reset();
}

void Shared::BeginStop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  resume.cancel();
  for (Connection* c : connections) c->CloseIfIdle();
  // A pending sweep would hold the I/O context (and Serve) until it is due.
  if (connections.empty()) StopSweep();
  cancel();
}

bool Shared::Place(Connection* c) {
  if (Full() && !CloseLongestWaiting()) return false;
  c->TakePlace();
  --in_share;
  ++placed;
  ResumeAccept();
  return true;
}

bool Shared::CloseLongestWaiting() {
  // The candidates by their state, longest waiting first; each is then asked, with a system
  // call, whether the client has sent something unread, until one has not.
  std::vector<Connection*> waiting;
  for (Connection* c : connections) {
    if (c->Waiting()) waiting.push_back(c);
  }
  std::sort(waiting.begin(), waiting.end(), [](const Connection* a, const Connection* b) {
    return std::pair(a->waiting_since(), a->accepted()) <
           std::pair(b->waiting_since(), b->accepted());
  });
  const auto now = Now();
  for (Connection* c : waiting) {
    if (c->CanMakeRoom(now)) {
      c->MakeRoom();
      --placed;
      return true;
    }
  }
  return false;
}

bool Shared::CloseLongestSilent() {
  // Silent connections in the order of their accepts, which is that of their silence.
  std::vector<Connection*> silent;
  for (Connection* c : connections) {
    if (c->Silent()) silent.push_back(c);
  }
  std::sort(silent.begin(), silent.end(),
            [](const Connection* a, const Connection* b) { return a->accepted() < b->accepted(); });
  const auto now = Now();
  for (Connection* c : silent) {
    if (now - c->waiting_since() < silent_grace) {
      Watch(c->waiting_since() + silent_grace);  // the sweep then resumes the accept loop
      return false;
    }
    if (c->CanLeaveShare(now, silent_grace)) {
      c->MakeRoom();
      --in_share;
      return true;
    }
  }
  return false;
}

void Shared::Opened(Connection* c) {
  connections.insert(c);
  ++in_share;
  if (options.metrics) options.metrics->ConnectionOpened();
}

void Shared::NoteRefused() {
  // Counted and logged before the client can see the answer; a refused connection no longer
  // counts as open.
  if (options.metrics) {
    options.metrics->ConnectionRefused();
    options.metrics->ConnectionClosed();
  }
  ++refused_in_burst;
  if (!refusing) {
    refusing = true;
    log.Warn("refusing connections: too many open",
             {logcore::Str("address", address),
              logcore::Int("max_connections", static_cast<std::int64_t>(options.max_connections))});
  }
}

void Shared::Ended(Connection* c, std::size_t buffered) {
  connections.erase(c);
  if (connections.empty()) StopSweep();
  switch (c->hold()) {
    case Connection::Hold::kShare:
      --in_share;
      ResumeAccept();
      break;
    case Connection::Hold::kPlace:
      --placed;
      break;
    case Connection::Hold::kNone:
      break;
  }
  if (c->refused()) return;
  if (options.metrics) options.metrics->ConnectionClosed();
  // After a burst of large requests, or of many connections, the allocator keeps the freed
  // memory for itself; it is given back to the system once enough has been released (after
  // many connections: once the last one has ended), so a burst does not leave the process
  // larger for good.
  released_bytes += buffered;
  ++ended_connections;
  if (released_bytes >= kTrimAfter ||
      (connections.empty() && ended_connections >= kTrimAfterConnections)) {
    released_bytes = 0;
    ended_connections = 0;
    ::malloc_trim(0);
  }
  if (refusing && Placed() <= options.max_connections / 2) {
    refusing = false;
    log.Info("accepting connections again",
             {logcore::Str("address", address),
              logcore::Int("refused", static_cast<std::int64_t>(refused_in_burst))});
    refused_in_burst = 0;
  }
}

bool Transient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

asio::awaitable<void> AcceptLoop(Shared& s) {
  asio::steady_timer backoff_timer(s.io);
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    error_code ec;
    if (s.ShareFull()) {
      // Past what the server holds, newcomers wait in the listen backlog rather than being
      // accepted and closed: the client of one accepted later is answered, while a closed one
      // would see a reset. Once one waits, the connection silent for longest makes room for it
      // when past its grace; else the loop waits until one leaves the share or is past it.
      // The backlog is asked before the wait: the reactor reports a newcomer once, when it
      // comes, and one that came while the loop was paused wakes no wait.
      if (!Readable(s.acceptor.native_handle())) {
        co_await s.acceptor.async_wait(Acceptor::wait_read, Awaitable(ec));
        if (s.stopping) co_return;
        if (!ec) continue;
        // Else the accept below tells what failed.
      } else if (!s.CloseLongestSilent()) {
        s.resume.expires_at(Clock::time_point::max());
        s.accept_paused = true;
        co_await s.resume.async_wait(Awaitable(ec));
        s.accept_paused = false;
        if (s.stopping) co_return;
        continue;
      }
    }
    Socket sock(s.io);
    co_await s.acceptor.async_accept(sock, Awaitable(ec));
    if (s.stopping) co_return;
    if (ec) {
      if (!Transient(ec)) {
        s.error = core::New("failed to accept connection: " + ec.message());
        s.BeginStop();
        co_return;
      }
      // Out of descriptors or memory: wait a little, as the next accept may succeed.
      if (!s.accept_failing) {
        s.accept_failing = true;
        s.log.Warn("failed to accept connection",
                   {logcore::Str("address", s.address), logcore::Str("reason", ec.message())});
      }
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(Awaitable(ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    s.accept_failing = false;
    // A connection that has sent nothing costs a socket and no buffer, and holds no place (it
    // takes one when its first bytes come: Connection::Serve); one that waits for a request, or
    // for the rest of one, costs a socket and little memory; at the cap one idle between
    // requests, or one whose request has not come whole within the time a request takes to
    // arrive, makes room, so that idle, slow or hostile connections (a body or headers sent a
    // byte at a time) cannot keep a new request from being served for long. A connection whose
    // request may be waiting unread is never closed for a newcomer: the newcomer is refused
    // instead, with an answer the client can read.
    auto conn = std::make_shared<Connection>(s, std::move(sock));
    s.Opened(conn.get());
    asio::co_spawn(s.io, Connection::Run(conn), asio::detached);
  }
}

}  // namespace

std::size_t MostOpenDescriptors(std::size_t max_connections) {
  // The listener, the places, the share of those that have sent nothing or are refused (see
  // Shared::ShareFull), and one being closed.
  return 1 + max_connections + std::max(max_connections, kShareAtLeast) + 1;
}

struct Server::Impl {
  Listener listener;
  Handler handler;
  Options options;
  std::string address;
  int port = 0;

  std::mutex mu;
  enum class State { kReady, kServing, kDone } state = State::kReady;
  std::function<void()> stop;  // set while serving
};

Server::Server(Listener listener, Handler handler, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = listener.address();
  impl_->port = listener.port();
  impl_->listener = std::move(listener);
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Server::~Server() { Close(); }

const std::string& Server::address() const { return impl_->address; }
int Server::port() const { return impl_->port; }

core::Error Server::Serve(const core::Context& parent) {
  std::unique_lock lock(impl_->mu);
  if (impl_->state != Impl::State::kReady || !impl_->listener.is_open()) {
    return core::New("http server is closed");
  }
  impl_->state = Impl::State::kServing;
  const int family = impl_->listener.family();
  const int fd = impl_->listener.ReleaseFd();

  // One thread runs it: the hint spares it the wake-ups of other threads waiting for work.
  asio::io_context io(1);
  Acceptor acceptor(io);
  error_code ec;
  acceptor.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd,
                  ec);
  if (ec) {
    ::close(fd);
    impl_->state = Impl::State::kDone;
    impl_->listener.Close();
    return core::New("failed to serve on " + impl_->address + ": " + ec.message());
  }

  WorkerPool pool(impl_->options.max_workers, WorkerPool::kKeepIdle, impl_->options.clock);
  auto [ctx, cancel] = core::WithCancel(parent);
  Shared shared(io, acceptor, pool, impl_->handler, impl_->options, ctx, cancel,
                logcore::FromContext(parent), impl_->address);
  impl_->stop = [&io, &shared] { asio::post(io, [&shared] { shared.BeginStop(); }); };
  lock.unlock();

  core::Signal::Registration on_done =
      parent.Done().OnFire([&io, &shared] { asio::post(io, [&shared] { shared.BeginStop(); }); });
  asio::co_spawn(io, AcceptLoop(shared), asio::detached);
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception&) {
      // A fault of this file escaped a handler of the I/O context; keep serving the rest.
    }
  }
  on_done.Reset();
  lock.lock();
  impl_->stop = nullptr;
  impl_->state = Impl::State::kDone;
  impl_->listener.Close();
  lock.unlock();
  pool.Stop();
  cancel();
  return shared.error;
}

void Server::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stop) {
    impl_->stop();
  } else {
    impl_->listener.Close();
    if (impl_->state == Impl::State::kReady) impl_->state = Impl::State::kDone;
  }
}

}  // namespace server
