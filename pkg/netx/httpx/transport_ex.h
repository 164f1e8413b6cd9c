// NewTransportEx: the HTTP transport of the identity-provider clients. Servers are verified
// against the system's roots (or the caller's), with the host-name check and SNI; pinned
// public keys and revocation lists can be asked for on top.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/http/httpc/transport.h"
#include "pkg/netx/httpx/logger.h"
#include "pkg/netx/httpx/tls_config.h"

namespace clocking {
class Clock;
}

namespace httpx {

struct TransportConfigEx {
  // The proxy named by the environment (loopback never proxied); off: no proxy.
  bool proxy_from_environment = true;
  // Zero: 30 s. It also limits each connection set-up, TLS handshake included.
  std::chrono::nanoseconds response_header_timeout{0};
  // Zero: 600 s.
  std::chrono::seconds idle_conn_timeout{0};
  // Absent: the transport's defaults (system roots, full verification).
  std::shared_ptr<const TLSConfig> tls_client_config;
  // Needed for revocation checks; absent: nothing is logged.
  std::shared_ptr<Logger> log;
  // The clock of the time limits and of CRL expiry; nullptr: the real clock.
  clocking::Clock* clock = nullptr;
};

// Never fails; a setting that cannot be used fails the connections that need it.
std::shared_ptr<httpc::Transport> NewTransportEx(TransportConfigEx cfg);

}  // namespace httpx
