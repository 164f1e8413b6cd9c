/*
 * Makes a certificate authority in memory with OpenSSL and issues server certificates and
 * revocation lists from it. Create generates an EC key and a self-signed CA certificate, held in a
 * shared Keys block so copies of a TestCa share one CA. Issue turns the options into
 * subject-alternative-name and distribution-point text, lets NewCert sign a fresh key's
 * certificate with the CA key, and returns PEM text plus the decimal serial. Crl takes serials in
 * that same decimal form and signs a DER list with the CA key.
 */
#include "testing/httpfake/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace httpfake {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Reports the oldest queued OpenSSL error, then clears the queue so a stale entry is not blamed on
// a later failure.
core::Error SslError(const std::string& what) {
  char buf[256] = "unknown error";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return core::New("failed to " + what + ": " + buf);
}

PKey NewKey() { return PKey(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// The config-style value, e.g. "critical,CA:TRUE", is parsed with ctx for issuer and subject
// lookups. The extension is freed whether or not adding it succeeds.
bool AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by the issuer (self-signed when it is null).
Cert NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
             const std::string& san, const std::string& crl_dp = "") {
  Cert cert(X509_new(), &X509_free);
  if (!cert) return cert;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Version value 2 means X.509 v3, which the extensions below need.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  // Validity starts an hour in the past and ends 7 * 24 * 3600 = 604800 seconds from now.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                        0) == 1;
  // A self-signed certificate names its own subject as issuer; otherwise the issuer's subject is
  // used.
  ok = ok && X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // ctx points at the issuer certificate, or at the certificate itself when self-signed. This lets
  // "keyid:always" copy the issuer's subject key identifier, which the CA got because every
  // certificate receives one first.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  ok = ok && AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // The CA branch adds no SAN or distribution points, so any san passed for a CA is ignored.
  if (ca) {
    ok = ok && AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) ok = ok && AddExt(cert.get(), &ctx, NID_subject_alt_name, san);
    if (!crl_dp.empty()) ok = ok && AddExt(cert.get(), &ctx, NID_crl_distribution_points, crl_dp);
  }
  // Signs with the issuer's key, or with the certificate's own key when issuer_key is null. Any
  // failed step resets cert, so the caller only ever gets a complete certificate or null.
  ok = ok && X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) cert.reset();
  return cert;
}

// Copies the memory BIO's whole content; the data itself stays owned by the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

}  // namespace

// Holds the CA key and certificate that every Issue and Crl call signs with.
struct TestCa::Keys {
  PKey key{nullptr, &EVP_PKEY_free};
  Cert cert{nullptr, &X509_free};
};

core::Result<TestCa> TestCa::Create(const std::string& common_name) {
  auto keys = std::make_shared<Keys>();
  keys->key = NewKey();
  if (!keys->key) return SslError("generate the CA key");
  keys->cert = NewCert(common_name, keys->key.get(), nullptr, nullptr, true, "");
  if (!keys->cert) return SslError("create the CA certificate");
  TestCa ca;
  ca.cert_pem_ = CertPem(keys->cert.get());
  ca.keys_ = std::move(keys);
  return ca;
}

core::Result<CertifiedKey> TestCa::Issue(const std::vector<std::string>& dns_names,
                                         const std::vector<std::string>& ips) const {
  return Issue(IssueOptions{dns_names, ips, {}});
}

core::Result<CertifiedKey> TestCa::Issue(const IssueOptions& o) const {
  PKey key = NewKey();
  if (!key) return SslError("generate a server key");
  std::string san;
  for (const auto& n : o.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : o.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::string dp;
  for (const auto& u : o.crl_urls) dp += (dp.empty() ? "URI:" : ",URI:") + u;
  // The common name is the first DNS name, else the first IP, else "server".
  std::string cn =
      !o.dns_names.empty() ? o.dns_names.front() : (!o.ips.empty() ? o.ips.front() : "server");
  Cert cert = NewCert(cn, key.get(), keys_->cert.get(), keys_->key.get(), false, san, dp);
  if (!cert) return SslError("issue a server certificate");
  // Reads the serial back and prints it in decimal, the form Crl expects in revoked_serials.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* dec = bn ? BN_bn2dec(bn) : nullptr;
  std::string serial = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return CertifiedKey{CertPem(cert.get()), KeyPem(key.get()), serial};
}

core::Result<std::string> TestCa::Crl(const std::vector<std::string>& revoked_serials,
                                      long next_update, long this_update) const {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), &X509_CRL_free);
  // Version value 1 means a v2 CRL, issued under the CA's subject name.
  bool ok = crl && X509_CRL_set_version(crl.get(), 1) == 1 &&
            X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(keys_->cert.get())) == 1;
  // X509_gmtime_adj with null allocates a fresh time offset from now. With the defaults, the last
  // update is 3600 seconds ago and the next update 86400 seconds ahead.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, this_update),
                                                             &ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, next_update),
                                                             &ASN1_TIME_free);
  ok = ok && last && next && X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
       X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1;
  for (const auto& s : revoked_serials) {
    if (!ok) break;
    BIGNUM* bn = nullptr;
    X509_REVOKED* rev = X509_REVOKED_new();
    ASN1_INTEGER* serial = nullptr;
    // A serial without leading decimal digits makes BN_dec2bn return 0 and fails the whole CRL.
    // Each revocation date equals the CRL's last update.
    ok = rev && BN_dec2bn(&bn, s.c_str()) > 0 && (serial = BN_to_ASN1_INTEGER(bn, nullptr)) &&
         X509_REVOKED_set_serialNumber(rev, serial) == 1 &&
         X509_REVOKED_set_revocationDate(rev, last.get()) == 1 &&
         X509_CRL_add0_revoked(crl.get(), rev) == 1;
    // After a successful add0 the CRL owns rev, so rev is freed only on failure; the serial
    // integer and bignum are freed on every pass.
    if (!ok) X509_REVOKED_free(rev);
    ASN1_INTEGER_free(serial);
    BN_free(bn);
  }
  ok = ok && X509_CRL_sort(crl.get()) == 1 &&
       X509_CRL_sign(crl.get(), keys_->key.get(), EVP_sha256()) > 0;
  if (!ok) return SslError("make a CRL");
  unsigned char* der = nullptr;
  // With *der null, i2d allocates the buffer, which is freed once copied into the string.
  int n = i2d_X509_CRL(crl.get(), &der);
  if (n <= 0) return SslError("encode a CRL");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace httpfake
