// TLSConfig: the TLS settings of the transport of NewTransportEx, with the loaders and the
// revocation-list store they may use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/result.h"

namespace httpx {

// Where downloaded revocation lists are kept between connections.
class CRLStorage {
 public:
  virtual ~CRLStorage() = default;
  virtual core::Result<std::string> Load(const std::string& name) = 0;
  virtual core::Error Save(const std::string& name, const std::string& bytes) = 0;
};

// Trusted roots, loaded anew for every connection (PEM texts).
class TLSCALoader {
 public:
  virtual ~TLSCALoader() = default;
  virtual core::Result<std::vector<std::string>> LoadCAs() = 0;
};

// A client certificate and its key, loaded anew for every connection (PEM).
class TLSPKLoader {
 public:
  virtual ~TLSPKLoader() = default;
  virtual core::Result<std::string> LoadCertificate() = 0;
  virtual core::Result<std::string> LoadPrivateKey() = 0;
};

struct TLSConfig {
  // Server certificates are not verified; no pinning and no revocation check then.
  bool no_verify = false;
  // Pinned public keys: SHA-256 of the DER public-key info, lower-case hex, joined by "+".
  // Each must belong to a certificate the server presents.
  std::string pubkey_sha256;
  // The verified chain is checked against the revocation lists of its distribution points.
  bool verify_crl = false;
  std::shared_ptr<CRLStorage> crl_storage;
  // Replaces the system's roots when set.
  std::shared_ptr<TLSCALoader> ca_certs;
  std::shared_ptr<TLSPKLoader> pk_cert;
};

}  // namespace httpx
