// TestCa: a certificate authority made in memory at test time (EC P-256 keys, SHA-256
// signatures), which issues server certificates for loopback TLS servers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/core/result.h"

namespace httpfake {

struct CertifiedKey {
  std::string cert_pem;
  std::string key_pem;
  std::string serial;  // decimal
};

struct IssueOptions {
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  // CRL distribution points (URLs) named in the certificate.
  std::vector<std::string> crl_urls;
};

class TestCa {
 public:
  static core::Result<TestCa> Create(const std::string& common_name = "tethermill test CA");

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for the given DNS names and IP addresses (subject alternative
  // names), valid from an hour ago for a week.
  core::Result<CertifiedKey> Issue(const std::vector<std::string>& dns_names,
                                   const std::vector<std::string>& ips) const;
  core::Result<CertifiedKey> Issue(const IssueOptions& options) const;

  // A certificate revocation list (DER) of this CA that revokes the given serial numbers
  // (decimal); its next update lies `next_update` seconds from now (in the past when negative),
  // its issue time (this update) `this_update` seconds from now.
  core::Result<std::string> Crl(const std::vector<std::string>& revoked_serials,
                                long next_update = 24 * 3600, long this_update = -3600) const;

 private:
  struct Keys;
  std::shared_ptr<const Keys> keys_;
  std::string cert_pem_;
};

}  // namespace httpfake
