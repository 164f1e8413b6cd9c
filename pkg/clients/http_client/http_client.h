// Client: the lowest layer of the simple client family. It performs one request given as a
// plain record and returns status, headers and the body, buffered or as a stream. It runs over
// an httpc::Client, so request ids, retries, logging and metrics are those of the client it is
// given, and the request's context ends the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pkg/app_info/app_info.h"
#include "pkg/clients/http_client/http_error.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/client.h"
#include "pkg/http/httpc/cookie.h"
#include "pkg/http/httpc/header.h"
#include "pkg/http/httpc/transport.h"

namespace http_client {

// The largest reply body that is read into memory; a longer one fails the call.
inline constexpr size_t kMaxBufferedBody = 32 << 20;

struct Request {
  // Ends the call when it ends; the background context when the caller has none.
  core::Context context{};
  std::string method{};
  std::string url{};
  httpc::Header header{};
  // Empty: no body.
  std::string body{};
  // Return the body as an open stream (Response::body_stream) instead of reading it.
  bool stream = false;
};

struct Response {
  StatusCode status = 0;
  httpc::Header header;
  // The whole body, for a request that was not a stream.
  std::string body;
  // The open body, for a stream request only; the caller closes it with Close.
  httpc::BodyPtr body_stream;

  // Closes the stream, when one is held.
  core::Error Close();
};

class Client {
 public:
  virtual ~Client() = default;
  // Every status that arrives is a success of Do; only the transport fails it.
  virtual core::Result<Response> Do(const Request& req) const = 0;
};

using ClientPtr = std::shared_ptr<const Client>;

// Reading and storing the cookies of a client's jar. Offered by the clients of this family
// that run over a client of their own (NewWithTLSConfig) and by the JSON and REST layers over
// them.
class CookieManager {
 public:
  virtual ~CookieManager() = default;
  // Errors: "failed to parse URL: <cause>", "cookie jar is not enabled".
  virtual core::Result<std::vector<httpc::Cookie>> Cookies(const std::string& url) const = 0;
  virtual core::Error SetCookies(const std::string& url,
                                 const std::vector<httpc::Cookie>& cookies) const = 0;
};

// The settings of NewWithTLSConfig.
struct Options {
  // Time limit of the TLS handshake of a new connection; zero: none of its own.
  std::chrono::nanoseconds tls_handshake_timeout{0};
  // Time limit of one call until its body is read; zero: none.
  std::chrono::nanoseconds timeout{0};
  // A debug entry per request and reply on the context's logger.
  bool log = false;
  // Cookies set by servers are kept in memory and sent back (see CookieManager).
  bool cookie_jar = false;
};

// A client over `http` (usually one made by httpcx::ClientBuilder) without a User-Agent text
// of its own and with its own logging off.
ClientPtr NewFromHTTPClient(httpc::Client http);

// A client over a transport of its own: the TLS configuration `tls`, the proxy named by the
// environment, the options' limits (measured on `clock`, which must outlive the client) and
// cookie jar, and the application's "name/version" as its User-Agent. The client is also a
// CookieManager.
ClientPtr NewWithTLSConfig(const Options& options, httpc::TlsConfig tls,
                           const app_info::AppInfo& app, clocking::Clock* clock);

// A client over `http` that puts `user_agent` on requests without one and, when `log` is set,
// writes a debug entry per request and reply on the context's logger.
ClientPtr New(httpc::Client http, std::string user_agent, bool log);

}  // namespace http_client
