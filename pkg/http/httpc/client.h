// Client: an HTTP client made of a transport and a chain of middlewares, with an overall time
// limit per call (all tries included, until the response body is closed), measured on the
// clock it is given. Copies share the transport and with it the connections.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/httpc/middleware.h"
#include "pkg/http/httpc/request.h"
#include "pkg/http/httpc/transport.h"

namespace clocking {
class Clock;
}

namespace httpc {

class Client {
 public:
  Client() = default;
  // `timeout` zero: no overall limit; else it is measured on `clock`, which must outlive the
  // client.
  Client(Sender sender, std::chrono::nanoseconds timeout, clocking::Clock* clock)
      : sender_(std::move(sender)), timeout_(timeout), clock_(clock) {}

  // Sends the request through the chain. The caller closes the response body.
  core::Result<ResponsePtr> Do(const Request& req) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }
  bool valid() const { return static_cast<bool>(sender_); }

 private:
  Sender sender_;
  std::chrono::nanoseconds timeout_{0};
  clocking::Clock* clock_ = nullptr;
};

// The lower layer that assembles a transport and a client.
class ClientBuilder {
 public:
  // Every limit of the built clients is measured on `clock` (the real clock in the daemon);
  // it must outlive them. A null clock is a programming fault (std::logic_error).
  explicit ClientBuilder(clocking::Clock* clock);

  ClientBuilder WithTimeout(std::chrono::nanoseconds t) const;
  ClientBuilder WithConnectTimeout(std::chrono::milliseconds t) const;
  ClientBuilder WithInsecure(bool insecure) const;
  ClientBuilder WithCAFile(std::string path) const;
  // Replaces the whole TLS configuration (the two above included).
  ClientBuilder WithTLSConfig(TlsConfig tls) const;
  ClientBuilder WithTLSHandshakeTimeout(std::chrono::nanoseconds t) const;
  ClientBuilder WithResponseHeaderTimeout(std::chrono::nanoseconds t) const;
  ClientBuilder WithProxyFromEnvironment(bool on) const;
  ClientBuilder WithCookieJar(bool on) const;
  // 0: redirects are returned as responses (the default follows 10).
  ClientBuilder WithMaxRedirects(int n) const;
  // Appended; the first added is the outermost stage.
  ClientBuilder WithMiddlewares(std::vector<MiddlewareFunc> mws) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }
  clocking::Clock* clock() const { return clock_; }
  const TransportOptions& transport_options() const { return transport_; }

  // A client over a new transport; never fails.
  Client Build() const;

 private:
  clocking::Clock* clock_;
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(86400);
  TransportOptions transport_;
  std::vector<MiddlewareFunc> middlewares_;
};

}  // namespace httpc
