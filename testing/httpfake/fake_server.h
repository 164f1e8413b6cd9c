// Server: the loopback HTTP test server every fake of the cluster and the cloud is built on.
// It records every request and answers by script, route by route.
//
//   httpfake::Server fake;                                    // http://127.0.0.1:<port>
//   fake.On("POST", "/v3/auth/tokens", {httpfake::Reply::Status(401),
//                                       httpfake::Reply::Json(201, R"({"token":{}})")});
//   fake.On("GET", "/servers/{id}", httpfake::Reply::Dropped());
//   ... run the client against fake.Url() ...
//   EXPECT_EQ(fake.Requests("POST", "/v3/auth/tokens").size(), 2u);
//
// A route's replies are used in order, the last one again for every later request. Requests
// that match no route are recorded too and answered 404 (405 for a known path with another
// method) unless a Fallback answers them. A reply can also stall or drop its connection;
// stopping the server releases stalled connections. With Options::tls the server speaks HTTPS with
// a certificate for "localhost" and 127.0.0.1 from a CA made for this server (CaPem()).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/server/handler.h"
#include "pkg/http/server/server.h"
#include "testing/httpfake/reply.h"
#include "testing/httpfake/test_ca.h"

namespace httpfake {

struct Recorded {
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // decoded
  std::string query;   // raw
  server::Headers headers;
  std::string body;
  std::string peer;  // the client's "ip:port": one value per connection
};

class Server {
 public:
  struct Options {
    bool tls = false;
    // With tls: the CA that signs the server's certificate (a new one when unset), and what
    // the certificate names.
    std::shared_ptr<const TestCa> ca;
    IssueOptions cert;
    // With tls: certificates (PEM) sent after the server's own in the handshake.
    std::string extra_chain_pem;
    server::Options server;
  };

  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing slash.
  std::string Url() const;
  int Port() const;

  // Scripts a route (see the router's patterns: "/items/{id}"); replaces an earlier script of
  // the same method and pattern, keeping its place in the order of routes.
  void On(const std::string& method, const std::string& pattern, std::vector<Reply> replies);
  void On(const std::string& method, const std::string& pattern, Reply reply);
  // Answers a route with code, for answers that depend on the request.
  void Handle(const std::string& method, const std::string& pattern, server::Handler handler);
  // Answers every request that no route takes (instead of 404 or 405) with the reply that
  // `respond` picks for it; faults and delays work as in scripted replies.
  void Fallback(std::function<Reply(const server::Request&)> respond);
  // Wraps every request's handling (routes and fallback) in `middleware`, the newest one
  // outermost; for faults that cut across routes, such as failing the n-th change.
  void Intercept(server::Middleware middleware);
  // The answer of `reply` to `req` as scripted routes play it (after its delay, with its
  // fault; a stall held until the client leaves or the server stops), for handlers that pick
  // a reply themselves.
  server::Response Play(const Reply& reply, const server::Request& req) const;

  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests were recorded; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  // The connections that carried the recorded requests (distinct client addresses).
  size_t Connections() const;
  // Requests whose answer is still being made: a handler or a reply's delay still running. A
  // connection that a Fault::kStall reply holds is not counted.
  size_t InFlight() const;

  // The PEM certificate of the CA that signed the HTTPS certificate; empty without TLS.
  std::string CaPem() const;
  // The HTTPS server's certificate and key; empty without TLS.
  CertifiedKey ServerCert() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace httpfake
