/*
 * Runs a loopback HTTP server on its own thread and answers each request through one handler,
 * rebuilt from routes, fallback and middleware whenever any of them changes. State holds
 * everything shared: requests are recorded under one mutex, the dispatch handler is swapped as a
 * shared pointer, and a condition variable wakes waiters on new records. Answer turns a scripted
 * Reply into a response, applying its delay and, for faults, taking over the raw connection. Holds
 * tracks connections that stalled replies keep open, so the destructor can release them before
 * joining the serving thread.
 */
#include "testing/httpfake/fake_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "pkg/http/server/router.h"
#include "testing/httpfake/tls_frontend.h"

namespace httpfake {

// A named namespace, not an anonymous one: Server::State, which has external linkage, holds
// these types, and GCC refuses that where this file is part of a larger unit.
namespace fake_server_parts {

// One scripted or coded route; its place in `routes` is the order in which Rebuild registers it
// with the router.
struct Route {
  std::string method;
  std::string pattern;
  server::Handler handler;
};

// The connections held by stalled replies, so that stopping the server can let them go.
class Holds {
 public:
  // Reads and discards until the client closes `fd` or ReleaseAll runs.
  void Hold(int fd) {
    {
      std::lock_guard lock(mu_);
      // After ReleaseAll no new hold starts, so a stall that arrives during shutdown returns at
      // once.
      if (released_) return;
      fds_.insert(fd);
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Data is thrown away and interrupted reads are retried; zero (the client closed) or any
      // other error ends the hold, as does the shutdown from ReleaseAll.
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    std::lock_guard lock(mu_);
    fds_.erase(fd);
  }

  // Ends every hold, now and later. A held descriptor is closed only after its Hold returned,
  // so the shutdown cannot reach a reused descriptor.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = true;
    // Shutting down both directions makes each blocked recv in Hold return, so its handler thread
    // can finish.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
  bool released_ = false;
};

// The answer of a scripted reply, after its delay.
server::Response Answer(const Reply& reply, const server::Request& req,
                        const std::shared_ptr<Holds>& holds) {
  // Waits on the request context, so cancelling the server cuts even a long delay short.
  if (reply.delay.count() > 0) req.ctx.Done().WaitFor(reply.delay);
  server::Response res;
  if (reply.raw) {
    res.takeover = reply.raw;
    return res;
  }
  switch (reply.fault) {
    case Fault::kNone:
      res.status = reply.status;
      res.headers = reply.headers;
      res.body = reply.body;
      return res;
    case Fault::kDrop:
      // Takes the connection and writes nothing; the client sees it close before any response
      // head.
      res.takeover = [](int) {};
      return res;
    case Fault::kTruncate:
      res.takeover = [reply](int fd) {
        server::Headers h = reply.headers;
        // Announces the full length but sends half: a 10-byte body sends 5 bytes, then ends the
        // write side.
        h.Set("Content-Length", std::to_string(reply.body.size()));
        WriteAll(fd, ResponseHead(reply.status, h) + reply.body.substr(0, reply.body.size() / 2));
        ::shutdown(fd, SHUT_WR);
      };
      return res;
    case Fault::kNoContentLength:
      res.takeover = [reply](int fd) {
        server::Headers h = reply.headers;
        // Without a length, the body is delimited by the close that follows, which Connection:
        // close announces.
        h.Del("Content-Length");
        h.Set("Connection", "close");
        WriteAll(fd, ResponseHead(reply.status, h) + reply.body);
        ::shutdown(fd, SHUT_WR);
      };
      return res;
    case Fault::kStall:
      // Holds without writing, so the client waits for a head that never comes.
      res.takeover = [holds](int fd) { holds->Hold(fd); };
      return res;
    case Fault::kStallBody:
      res.takeover = [reply, holds](int fd) {
        server::Headers h = reply.headers;
        if (!h.Has("Content-Length")) h.Set("Content-Length", std::to_string(reply.body.size()));
        // Holds only if the head went out, so the client expects a body that never arrives; a
        // failed write gives the connection up at once.
        if (WriteAll(fd, ResponseHead(reply.status, h))) holds->Hold(fd);
      };
      return res;
  }
  return res;
}

}  // namespace fake_server_parts

using fake_server_parts::Answer;
using fake_server_parts::Holds;
using fake_server_parts::Route;

// Server owns this through a shared pointer. The serving thread and the HTTP handler use a raw
// pointer to it, which stays valid because the destructor joins that thread first.
struct Server::State {
  Options options;
  std::unique_ptr<server::Server> http;
  core::CancelFunc cancel;
  std::thread serving;
  std::unique_ptr<TlsFrontend> tls;
  std::string ca_pem;
  CertifiedKey cert;

  mutable std::mutex mu;
  mutable std::condition_variable recorded;
  std::vector<Route> routes;
  server::Handler fallback;
  std::vector<server::Middleware> intercepts;  // oldest first
  std::shared_ptr<const server::Handler> dispatch;
  std::shared_ptr<Holds> holds = std::make_shared<Holds>();
  std::vector<Recorded> requests;
  size_t in_flight = 0;

  server::Response Serve(server::Request& req) {
    std::shared_ptr<const server::Handler> handler;
    {
      std::lock_guard lock(mu);
      // Recording comes before dispatch, so unmatched requests, and ones whose handler never
      // returns, are recorded too.
      requests.push_back(Recorded{req.method, req.target, req.path, req.query, req.headers,
                                  req.body, req.remote_address});
      // Copying the shared pointer keeps this handler alive even if a route added during the
      // request replaces `dispatch`.
      handler = dispatch;
      ++in_flight;
    }
    recorded.notify_all();
    // Decrements in_flight when Serve returns or throws, which is before the returned response can
    // be written.
    struct Done {
      State* s;
      ~Done() {
        std::lock_guard lock(s->mu);
        --s->in_flight;
      }
    } done{this};
    return (*handler)(req);
  }

  void AddRoute(const std::string& method, const std::string& pattern, server::Handler h) {
    std::lock_guard lock(mu);
    auto same = [&](const Route& r) { return r.method == method && r.pattern == pattern; };
    auto it = std::find_if(routes.begin(), routes.end(), same);
    if (it != routes.end()) {
      it->handler = std::move(h);
    } else {
      routes.push_back({method, pattern, std::move(h)});
    }
    Rebuild();
  }

  void SetFallback(server::Handler h) {
    std::lock_guard lock(mu);
    fallback = std::move(h);
    Rebuild();
  }

  // Under mu.
  void Rebuild() {
    // Rebuilt from scratch on each change so that routes, fallback and middleware always agree;
    // callers hold mu.
    server::Router router;
    for (const Route& r : routes) router.Handle(r.method, r.pattern, r.handler);
    if (fallback) router.Otherwise(fallback);
    server::Handler h = router.ToHandler();
    // Wrapping oldest first leaves the newest middleware outermost: with A added before B, a
    // request passes B, then A, then the router.
    for (const server::Middleware& m : intercepts) h = m(std::move(h));
    dispatch = std::make_shared<const server::Handler>(std::move(h));
  }

  void AddIntercept(server::Middleware m) {
    std::lock_guard lock(mu);
    intercepts.push_back(std::move(m));
    Rebuild();
  }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = options;
  // Until a route is added, every request goes to an empty router.
  s.dispatch = std::make_shared<const server::Handler>(server::Router().ToHandler());
  // Port 0 lets the system pick a free loopback port, which is read back through port().
  auto listener = server::ListenTcp("127.0.0.1:0");
  if (!listener.ok()) {
    ADD_FAILURE() << "fake HTTP server: " << listener.error().text();
    // Leaves the server without `http`, so Port returns 0 and the destructor has no thread to
    // join.
    return;
  }
  s.http = std::make_unique<server::Server>(
      std::move(*listener), [p = &s](server::Request& req) { return p->Serve(req); },
      options.server);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  s.cancel = cancel;
  s.serving = std::thread([p = &s, ctx = ctx] { (void)p->http->Serve(ctx); });

  if (options.tls) {
    // A given CA is copied, otherwise a fresh one is created; an error from either passes on into
    // `cert`.
    auto ca = options.ca ? core::Result<TestCa>(*options.ca) : TestCa::Create();
    auto cert = ca.ok() ? ca->Issue(options.cert) : core::Result<CertifiedKey>(ca.error());
    if (!cert.ok()) {
      ADD_FAILURE() << "fake HTTPS server: " << cert.error().text();
      return;
    }
    s.ca_pem = ca->cert_pem();
    s.cert = *cert;
    CertifiedKey sent = s.cert;
    // Only the handshake copy gets the extra chain, so ServerCert still returns the server's own
    // certificate alone.
    sent.cert_pem += options.extra_chain_pem;
    // The TLS frontend listens on its own port in front of the plain HTTP port, so Url and Port
    // point at it when tls is set.
    auto tls = TlsFrontend::Start(s.http->port(), sent);
    if (!tls.ok()) {
      ADD_FAILURE() << "fake HTTPS server: " << tls.error().text();
      return;
    }
    s.tls = std::move(*tls);
  }
}

Server::~Server() {
  State& s = *state_;
  // Stop the frontend, let stalled handlers go, then cancel delays and serving, then join, so the
  // serving thread is gone before State is.
  s.tls.reset();
  s.holds->ReleaseAll();
  if (s.cancel) s.cancel();
  if (s.serving.joinable()) s.serving.join();
}

std::string Server::Url() const {
  return (state_->options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(Port());
}

int Server::Port() const {
  if (state_->tls) return state_->tls->port();
  return state_->http ? state_->http->port() : 0;
}

void Server::On(const std::string& method, const std::string& pattern, std::vector<Reply> replies) {
  if (replies.empty()) replies.push_back(Reply());
  struct Script {
    std::mutex mu;
    std::vector<Reply> replies;
    size_t next = 0;
  };
  auto script = std::make_shared<Script>();
  script->replies = std::move(replies);
  state_->AddRoute(method, pattern, [script, holds = state_->holds](server::Request& req) {
    Reply reply;
    {
      std::lock_guard lock(script->mu);
      // The last reply repeats: with three replies, the fifth request has next 4 and plays index
      // 2.
      reply = script->replies[std::min(script->next, script->replies.size() - 1)];
      ++script->next;
    }
    // Answered outside the script lock, so a delayed reply does not hold up other requests to this
    // route.
    return Answer(reply, req, holds);
  });
}

void Server::On(const std::string& method, const std::string& pattern, Reply reply) {
  On(method, pattern, std::vector<Reply>{std::move(reply)});
}

void Server::Handle(const std::string& method, const std::string& pattern,
                    server::Handler handler) {
  state_->AddRoute(method, pattern, std::move(handler));
}

void Server::Intercept(server::Middleware middleware) {
  state_->AddIntercept(std::move(middleware));
}

server::Response Server::Play(const Reply& reply, const server::Request& req) const {
  return Answer(reply, req, state_->holds);
}

void Server::Fallback(std::function<Reply(const server::Request&)> respond) {
  // The fallback picks a Reply for each request, and Answer then plays it like a scripted one.
  state_->SetFallback([respond = std::move(respond), holds = state_->holds](server::Request& req) {
    return Answer(respond(req), req, holds);
  });
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<Recorded> Server::Requests(std::string_view method, std::string_view path) const {
  std::vector<Recorded> out;
  std::lock_guard lock(state_->mu);
  for (const Recorded& r : state_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->recorded.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

size_t Server::Connections() const {
  std::set<std::string> peers;
  std::lock_guard lock(state_->mu);
  // Each connection has one client ip:port, so distinct peers count connections; requests removed
  // by ClearRequests no longer count.
  for (const Recorded& r : state_->requests) peers.insert(r.peer);
  return peers.size();
}

size_t Server::InFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

void Server::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

std::string Server::CaPem() const { return state_->ca_pem; }

CertifiedKey Server::ServerCert() const { return state_->cert; }

}  // namespace httpfake
