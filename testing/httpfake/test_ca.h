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
};

class TestCa {
 public:
  static core::Result<TestCa> Create(const std::string& common_name = "tethermill test CA");

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for the given DNS names and IP addresses (subject alternative
  // names), valid from an hour ago for a week.
  core::Result<CertifiedKey> Issue(const std::vector<std::string>& dns_names,
                                   const std::vector<std::string>& ips) const;

 private:
  struct Keys;
  std::shared_ptr<const Keys> keys_;
  std::string cert_pem_;
};

}  // namespace httpfake
