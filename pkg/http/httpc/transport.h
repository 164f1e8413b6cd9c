// Transport: sends requests over libcurl. Each transfer runs on the thread that waits for it
// (the caller of RoundTrip, then the reader of the body), on a multi handle taken from the
// transport's pool, so that nothing is handed to another thread on the way; sequential
// requests of one transport reuse one connection. A transfer ends promptly when its request's
// context ends: the context's callback wakes the waiting thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/httpc/cookie.h"
#include "pkg/http/httpc/middleware.h"
#include "pkg/http/httpc/request.h"

struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace clocking {
class Clock;
}

namespace httpc {

// Checks the server's certificates of a new connection after the standard verification of
// its chain has passed: X509_STORE_CTX_get0_chain gives the verified chain (leaf first),
// X509_STORE_CTX_get0_untrusted the certificates as the server sent them. An error fails the
// handshake, and the request fails with that error's text. `ctx` is the request's context
// (a check that downloads, e.g. revocation lists, ends with it).
using PeerCheck = std::function<core::Error(const core::Context& ctx, x509_store_ctx_st* verified)>;

// Adjusts the OpenSSL context of each new connection before its handshake (for example roots
// or a client certificate loaded anew for every connection). An error fails the request with
// that error's text.
using ConnectionSetup = std::function<core::Error(ssl_ctx_st* ssl_ctx)>;

struct TlsConfig {
  // Server certificates are not verified (test clusters with self-signed certificates); no
  // peer check runs then.
  bool insecure = false;
  // Certificate authorities (PEM file) that replace the system's store; empty: the system's.
  std::string ca_file;
  // Certificate authorities (PEM text) trusted in addition to the store above.
  std::string extra_ca_pem;
  // A client certificate and its key (PEM text), presented when the server asks for one.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Runs for every new connection, after the chain and before the host name is checked; with
  // a check, TLS sessions are not resumed (a resumed session would skip it).
  PeerCheck peer_check;
  // Runs for every new connection, after the settings above are in place.
  ConnectionSetup setup;
};

struct TransportOptions {
  TlsConfig tls;
  // Time limit of one connection set-up (TCP and TLS); zero: the library's default.
  std::chrono::milliseconds connect_timeout{60000};
  // Time limit of the TLS handshake of a new connection; zero: none of its own.
  std::chrono::nanoseconds tls_handshake_timeout{0};
  // Time limit from the end of sending the request to its response's header; zero: none.
  std::chrono::nanoseconds response_header_timeout{0};
  // An idle connection older than this is not used again; zero: the library's default.
  std::chrono::seconds idle_conn_timeout{0};
  // The proxy named by the environment (HTTPS_PROXY or HTTP_PROXY by the URL's scheme, in
  // either case; NO_PROXY exempts hosts); loopback hosts are never proxied. Off: no proxy.
  bool proxy_from_environment = false;
  // Cookies set by servers are kept in memory, shared by the transport's requests, and sent
  // back where they belong.
  bool cookie_jar = false;
  // Redirects followed per call; 0: a redirect is returned as the response. A request is
  // never carried to another origin (scheme, host or port) with its Authorization, Cookie or
  // X-Auth-Token header, the jar's cookies or its body: a 307 or 308 that would send the body
  // there fails the call, as does any redirect from https to http.
  int max_redirects = 10;
  // The clock of the time limits above; nullptr: the real clock. It must outlive the
  // transport.
  clocking::Clock* clock = nullptr;
};

class Transport {
 public:
  // Never fails: extra certificates that do not parse fail every request of the transport.
  static std::shared_ptr<Transport> Create(TransportOptions options = {});
  virtual ~Transport() = default;

  // Sends the request and returns as soon as the response's header has arrived; the body is
  // streamed from the connection while the caller reads it.
  virtual core::Result<ResponsePtr> RoundTrip(const Request& req) = 0;

  // The jar's cookies that a request to `url` would carry (name and value). Without a jar
  // (TransportOptions::cookie_jar off): kCookieJarNotEnabled.
  virtual core::Result<std::vector<Cookie>> Cookies(const urlx::URL& url);
  // Stores the cookies in the jar as if the server of `url` had set them, for the session;
  // cookies that cannot belong to `url` are dropped. Without a jar: kCookieJarNotEnabled.
  virtual core::Error SetCookies(const urlx::URL& url, const std::vector<Cookie>& cookies);
};

// "cookie jar is not enabled".
extern const core::Error kCookieJarNotEnabled;

// The transport as the innermost stage of a chain; the sender keeps the transport alive.
Sender AsSender(std::shared_ptr<Transport> transport);

}  // namespace httpc
