// Revocation checks of certificates against the CRLs of their distribution points, kept in a
// caller's store between connections.
#pragma once

#include <chrono>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/netx/httpx/logger.h"
#include "pkg/netx/httpx/tls_config.h"

struct x509_st;

namespace clocking {
class Clock;
}

namespace httpx {

// A CRL download may take this long in all: the list's lock is held meanwhile, and every
// handshake that needs the same list waits on it.
inline constexpr std::chrono::seconds kCRLDownloadTimeout{60};
// The size of a CRL that is still read.
inline constexpr size_t kMaxCRLBytes = 32 << 20;

// Fails when no distribution point of `cert` gives a CRL signed by `issuer` or when that CRL
// lists the certificate. `storage` may be null (every check downloads then). Expiry and the
// download's time limit are measured on `clock`.
core::Error VerifyCertAgainstCRL(const core::Context& ctx, x509_st* cert, x509_st* issuer,
                                 CRLStorage* storage, Logger& log, clocking::Clock* clock);

// The store's name of a CRL URL: scheme, "+", host, and the path with "/" replaced by "-".
core::Result<std::string> CRLFileName(const std::string& url);

}  // namespace httpx
