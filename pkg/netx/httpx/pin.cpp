/*
 * Pins a TLS peer by public-key hashes. CheckPinnedKeys splits the '+'-joined list and uses
 * PublicKeyHash to hash each presented certificate that also appears in the verified chain. It
 * fails naming the first expected hash not among them.
 */
#include "pkg/netx/httpx/pin.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <set>
#include <vector>

namespace httpx {

namespace {

std::string PublicKeyHash(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d allocates the DER buffer, which is freed below with OPENSSL_free. A 32-byte
  // SHA-256 digest yields 64 hex characters.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(n), md, &md_len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < md_len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

core::Error CheckPinnedKeys(const std::string& pubkey_sha256, stack_st_X509* presented,
                            stack_st_X509* verified) {
  std::vector<std::string> expected;
  size_t start = 0;
  for (;;) {
    size_t plus = pubkey_sha256.find('+', start);
    // When no '+' remains, plus is npos and substr takes the rest: "a+b" gives "a" then "b".
    // Duplicates stay in the list, and each is checked.
    expected.push_back(pubkey_sha256.substr(start, plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  std::set<std::string> seen;
  for (int i = 0; presented && i < sk_X509_num(presented); ++i) {
    X509* cert = sk_X509_value(presented, i);
    bool in_chain = false;
    for (int k = 0; verified && k < sk_X509_num(verified) && !in_chain; ++k) {
      in_chain = X509_cmp(cert, sk_X509_value(verified, k)) == 0;
    }
    if (in_chain) seen.insert(PublicKeyHash(cert));
  }
  for (const auto& want : expected) {
    if (!seen.count(want)) return core::New("peer public key mismatch, missing cert SHA: " + want);
  }
  return {};
}

}  // namespace httpx
