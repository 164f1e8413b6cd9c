// NewHTTPClientForKPX: the HTTP client under the panel transport of the identity-provider
// client, over a transport of its own.
#pragma once

#include <string>

#include "pkg/app_info/app_info.h"
#include "pkg/http/httpc/client.h"

namespace clocking {
class Clock;
}

namespace kpx_client {

// Certificate checks of the panel's connections, the same as for every outbound client of
// the daemon: the system's authorities (or `ca_file` in their place) and `extra_ca_pem`
// besides. The daemon sets `insecure` from the configuration's testing.insecure-tls only.
struct TLSOptions {
  bool insecure = false;
  // Authorities (PEM file) that replace the system's store; empty: the system's.
  std::string ca_file;
  // Authorities (PEM text) trusted in addition.
  std::string extra_ca_pem;
};

// The TLS handshake is limited to 30 s and a whole call to 60 s (measured on `clock`, which
// must outlive the client; nullptr: the real clock), TLS 1.2 at least; connections are kept
// alive, the proxy is taken from the environment, every request and reply is logged (method,
// address with its password masked, and status at debug level; no header or body), the
// User-Agent is the application's "name/version" and the context's request id goes out as
// X-Request-ID. It keeps no cookies: the panel transport's store does.
httpc::Client NewHTTPClientForKPX(const app_info::AppInfo& app, const TLSOptions& tls,
                                  clocking::Clock* clock = nullptr);

}  // namespace kpx_client
