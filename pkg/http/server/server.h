// Server: serves HTTP/1.1 on a TCP or Unix-domain listener.
//
//   auto listener = server::ListenTcp(":8080");            // fails early: address in use
//   if (!listener.ok()) return listener.error();
//   server::Server srv(std::move(*listener), router.ToHandler(), options);
//   core::Error err = srv.Serve(ctx);                       // blocks until ctx ends
//
// Requests are read whole (up to the body limit) on one I/O thread; handlers run on worker
// threads, so they may block, unless the options say that the handler answers at once. Stopping
// (ctx ends, or Close) is graceful: the listener is closed at once, so new connections are refused;
// idle kept-alive connections are closed; requests in progress run to their end (their contexts
// have ended, so handlers should stop early) and are answered with "Connection: close". Serve
// returns when every connection has ended.
//
// What HTTP/1.1 tells a server to refuse is refused, and the connection closed: a request whose
// Transfer-Encoding does not end in one "chunked" (its body could otherwise be read as a further
// request) is answered 400, one with a transfer coding besides "chunked" 501.
//
// A connection takes one of the `max_connections` places when its first bytes come; until then
// it is one of a share of connections that have sent nothing (as many as the places, at least
// 64), which buffer nothing. At the cap, a connection whose request has come closes the one that
// has waited longest among those idle between requests and those whose request's rest is a few
// milliseconds overdue (headers or a body sent a byte at a time), when the client has sent
// nothing that is still unread; a connection whose request may be waiting is never closed
// unanswered. Without such a connection the new one is answered 503 and closed once its client
// has sent the rest and closed its end (or after the read-header time-out); it stays in the
// share meanwhile. While the share is full, newcomers wait in the listen backlog (whose clients
// are answered once accepted, rather than reset), and the connection silent for longest makes
// room for one once it has been silent for `silent_grace`. Connections that send nothing thus
// never keep those that send from being served: they delay newcomers at most by their grace,
// and only once they fill their share. The first refusal of a burst is logged (the logger of
// Serve's context), and so is its end.
//
// A client may shut down its sending side after its request (a half-close) and still read the
// answer. A client that has gone (closed or reset the connection) ends its request's context with
// the cause kClientGone; its answer is dropped. On TCP a half-close cannot be told from a close
// until the answer is written, so there the end of the client's stream while the handler runs
// ends the request's context as a departure; on a Unix socket only the close does.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/http/server/handler.h"
#include "pkg/http/server/listener.h"
#include "pkg/http/server/metrics.h"

namespace server {

// Each time-out applies only when positive.
struct Timeouts {
  // Reading the request headers, counted from the accept (first request) or from the first
  // byte of the request (later requests); zero means `read_request`.
  core::Duration read_header{};
  // Reading the whole request, headers and body.
  core::Duration read_request{};
  // Writing the response, counted from the end of the handler.
  core::Duration write{};
  // A kept-alive connection waiting for its next request; zero means `read_request`.
  core::Duration idle{};
};

struct Options {
  Timeouts timeouts;
  // Larger request bodies are answered 413 and the connection is closed; 0: no limit.
  std::size_t body_limit = 10 * 1024 * 1024;
  // Handlers running at the same time; more requests wait for a free worker. A worker left
  // without work for a while ends, so the pool shrinks again after a burst.
  std::size_t max_workers = 64;
  // False for a handler that answers at once, waiting for nothing (no I/O, no other thread, no
  // lock held for long): it then runs on the I/O thread, which spares each request the
  // hand-over to a worker and back. Such a request's context ends when the server stops, not
  // when the client goes away. A handler that blocks there holds up every connection.
  bool handler_blocks = true;
  // Connections served at the same time (each may buffer up to `body_limit`); 0: no limit.
  // As many again (at least 64) that have sent nothing yet, or are answered 503, are held beside
  // them; past those, newcomers wait in the listen backlog.
  std::size_t max_connections = 64;
  // How long a connection that has sent nothing since it connected is kept once those fill their
  // share and newcomers wait; then the one silent for longest makes room. Zero: the time its
  // headers may take (the read-header time-out, else the read time-out, else 5 s), so that a
  // client keeps its place however late it writes within that time. A port whose clients write
  // at once (probes of a monitoring port) takes a short one, so that a flood of silent
  // connections delays them by about that much at most.
  core::Duration silent_grace{};
  // Counts open and refused connections and requests refused for their size; none: not counted.
  std::shared_ptr<Metrics> metrics;
  // The clock of the time-outs; null: the steady clock. A test passes a fake clock to move
  // the time-outs exactly.
  clocking::Clock* clock = nullptr;
};

// The most descriptors a server with a cap of `max_connections` (> 0) holds at once: its
// listener, the connections it serves, its share of connections that have sent nothing or are
// refused while they are answered, and one being closed.
std::size_t MostOpenDescriptors(std::size_t max_connections);

class Server {
 public:
  Server(Listener listener, Handler handler, Options options = {});
  // Closes the listener; destroy a server only after its Serve has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listener's address ("127.0.0.1:8080", "[::]:9090" or the socket path) and TCP port.
  const std::string& address() const;
  int port() const;

  // Serves until `ctx` ends or Close is called, then stops gracefully (see above). Every
  // request's context is a child of `ctx` that also ends when the server stops or the client
  // goes away (then with the cause kClientGone). A normal stop returns no error; accepting that
  // fails for good returns one. Call at most once; its threads are joined before it returns.
  core::Error Serve(const core::Context& ctx);

  // Stops a running Serve (as if its context had ended) or, before Serve, closes the
  // listener. A Unix socket's file is removed. Safe to call from any thread, and again.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
