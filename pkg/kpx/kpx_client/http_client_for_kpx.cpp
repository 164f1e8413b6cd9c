/*
 * Builds the panel's HTTP client in two layers. The transport gets the caller's certificate
 * options, a hook requiring TLS 1.2, a 30 s handshake limit and the environment's proxy, all timed
 * on one clock. Over it sits a chain with a single middleware, KPXRequestIdentity. That middleware
 * fills the User-Agent and X-Request-ID headers and writes the debug log entries before handing
 * each request on.
 */
#include "pkg/kpx/kpx_client/http_client_for_kpx.h"

#include <openssl/ssl.h>

#include <chrono>

#include "pkg/clocking/clock.h"
#include "pkg/context/ctxreqid/ctxreqid.h"
#include "pkg/logcore/context.h"
#include "pkg/urlx/redact.h"

namespace kpx_client {

namespace {

// The application's name on every request, the request id of the call's context, and a debug
// entry per request and reply.
httpc::MiddlewareFunc KPXRequestIdentity(std::string user_agent) {
  return [user_agent = std::move(user_agent)](httpc::Sender next) -> httpc::Sender {
    return [user_agent, next = std::move(next)](const httpc::Request& in) {
      // The request arrives const, so it is copied; the caller's request is never altered.
      httpc::Request req = in;
      // A User-Agent the caller already set is kept.
      if (req.header.Get("User-Agent").empty()) req.header.Set("User-Agent", user_agent);
      // The id is added only when the context carries one and the caller has not set the header.
      if (std::string id = ctxreqid::FromContext(req.ctx);
          !id.empty() && !req.header.Has("X-Request-ID")) {
        req.header.Set("X-Request-ID", id);
      }
      const logcore::Logger log = logcore::FromContext(req.ctx).Named("http_client");
      // The address may carry user information; its password is not logged.
      const std::string shown = urlx::Redacted(req.url);
      log.Debug("HTTP request", {logcore::Str("method", req.method), logcore::Str("url", shown)});
      auto resp = next(req);
      // A reply is logged only when the call returned one; a failed call passes its error on
      // without an entry here.
      if (resp.ok()) {
        log.Debug("HTTP response", {logcore::Str("method", req.method), logcore::Str("url", shown),
                                    logcore::Int("status", (*resp)->status)});
      }
      return resp;
    };
  };
}

}  // namespace

httpc::Client NewHTTPClientForKPX(const app_info::AppInfo& app, const TLSOptions& tls,
                                  clocking::Clock* clock) {
  if (clock == nullptr) clock = clocking::Real();
  httpc::TlsConfig config;
  config.insecure = tls.insecure;
  config.ca_file = tls.ca_file;
  config.extra_ca_pem = tls.extra_ca_pem;
  // The hook runs on the OpenSSL context; if OpenSSL refuses the minimum version, the refusal
  // becomes an error.
  config.setup = [](ssl_ctx_st* ctx) -> core::Error {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return core::New("failed to require TLS 1.2");
    }
    return {};
  };
  httpc::TransportOptions transport = httpc::ClientBuilder(clock)
                                          .WithTLSConfig(std::move(config))
                                          .WithTLSHandshakeTimeout(std::chrono::seconds(30))
                                          .WithProxyFromEnvironment(true)
                                          .transport_options();
  // The transport options carry the same clock as the client, so handshake and call limits count
  // alike.
  transport.clock = clock;
  auto sender = httpc::AsSender(httpc::Transport::Create(std::move(transport)));
  return httpc::Client(httpc::Chain({KPXRequestIdentity(app.String())}, std::move(sender)),
                       std::chrono::seconds(60), clock);
}

}  // namespace kpx_client
