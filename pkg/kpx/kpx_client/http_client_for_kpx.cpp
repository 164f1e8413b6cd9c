#include "pkg/kpx/kpx_client/http_client_for_kpx.h"

#include <openssl/ssl.h>

#include <chrono>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/clients/json_client/json_client.h"
#include "pkg/clocking/clock.h"

namespace kpx_client {

rest_client::ClientPtr NewHTTPClientForKPX(const app_info::AppInfo& app, const TLSOptions& tls,
                                           clocking::Clock* clock) {
  httpc::TlsConfig config;
  config.insecure = tls.insecure;
  config.ca_file = tls.ca_file;
  config.extra_ca_pem = tls.extra_ca_pem;
  config.setup = [](ssl_ctx_st* ctx) -> core::Error {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return core::New("failed to require TLS 1.2");
    }
    return {};
  };
  http_client::Options options;
  options.tls_handshake_timeout = std::chrono::seconds(30);
  options.timeout = std::chrono::seconds(60);
  options.log = true;
  options.cookie_jar = true;
  return rest_client::New(json_client::New(http_client::NewWithTLSConfig(
      options, std::move(config), app, clock ? clock : clocking::Real())));
}

}  // namespace kpx_client
