/*
 * Checks a certificate's revocation status against the CRLs named in its distribution-point
 * extension. VerifyCertAgainstCRL collects the URLs, and for each one GetCRL first tries the
 * caller's store and otherwise downloads the list. Every candidate passes ParseAndVerify (dates
 * against the injected clock, signature against the issuer's key) before use. A per-file-name
 * mutex from FileLock is held across load, download and save, so concurrent checks of one list
 * wait for each other while different lists proceed. The first URL that yields a verified list
 * decides the answer.
 */
#include "pkg/netx/httpx/crl.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>

#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/client.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/netx/osslx/osslx.h"
#include "pkg/urlx/url.h"

namespace httpx {

namespace {

using CrlPtr = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

// The response-header limit of a CRL download; the whole download has kCRLDownloadTimeout.
constexpr std::chrono::seconds kCRLHeaderTimeout{60};

// One mutex per CRL file name for the life of the process: work on one list is serialised,
// different lists proceed in parallel.
std::shared_ptr<std::mutex> FileLock(const std::string& name) {
  // This mutex guards only the map. The returned shared_ptr lets the caller hold its own mutex
  // without this lock, and entries are never removed.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& m = locks[name];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

core::Result<CrlPtr> ParseAndVerify(const std::string& der, X509* issuer, clocking::Clock* clock) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509_CRL advances p past the bytes it consumes. The unique_ptr frees the list on every
  // later error return.
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())), &X509_CRL_free);
  if (!crl) return core::New("failed to parse CRL: " + osslx::ErrorText());
  time_t now = std::chrono::system_clock::to_time_t(clock->Now());
  // A list without nextUpdate is never treated as expired; one whose nextUpdate lies before now is
  // refused.
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get())) {
    if (X509_cmp_time(next, &now) < 0) return core::New("CRL has expired");
  }
  // A list issued in the future is no statement about now (nor is one with a broken date).
  const ASN1_TIME* issued = X509_CRL_get0_lastUpdate(crl.get());
  if (!issued || X509_cmp_time(issued, &now) >= 0) return core::New("CRL is not valid yet");
  // get0 means the key stays owned by the issuer certificate and is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (!key || X509_CRL_verify(crl.get(), key) != 1) {
    return core::New("failed to check CRL signature: " + osslx::ErrorText());
  }
  return crl;
}

core::Result<std::string> Download(const core::Context& ctx, const std::string& url,
                                   clocking::Clock* clock) {
  httpc::Client client = httpc::ClientBuilder(clock)
                             .WithTimeout(kCRLDownloadTimeout)
                             .WithResponseHeaderTimeout(kCRLHeaderTimeout)
                             .Build();
  auto resp = client.Do(httpc::NewRequest(ctx, "GET", url));
  if (!resp.ok()) return core::New("failed to download from '" + url + "': " + resp.error().text());
  const httpc::OwnedResponse owned(std::move(*resp));
  httpc::Response& r = *owned;
  // Any status other than 200, including other 2xx codes, fails this URL.
  if (r.status != 200) {
    return core::New("failed to download from '" + url + "', status: " + std::to_string(r.status));
  }
  auto body = httpc::ReadAllLimited(*r.body, kMaxCRLBytes);
  if (!body.ok())
    return core::New("failed to read data from '" + url + "': " + body.error().text());
  return body;
}

core::Result<CrlPtr> GetCRL(const core::Context& ctx, const std::string& url, X509* issuer,
                            CRLStorage* storage, Logger& log, clocking::Clock* clock) {
  log.Debugf("loading CRL from storage");
  auto name = CRLFileName(url);
  if (!name.ok()) return name.error();
  // The name is computed before locking, so a bad URL fails without touching the store. The lock
  // is then held until return, through any download.
  auto file_lock = FileLock(*name);
  std::lock_guard lock(*file_lock);

  if (storage) {
    auto stored = storage->Load(*name);
    core::Error err = stored.ok() ? core::Error() : stored.error();
    // A stored list that is missing, unreadable, empty, malformed, expired, not yet valid or badly
    // signed ends in one warning and falls through to a download.
    if (!err && stored->empty()) err = core::New("empty file");
    if (!err) {
      auto crl = ParseAndVerify(*stored, issuer, clock);
      if (crl.ok()) return crl;
      err = crl.error();
    }
    log.Warnf("failed to load CRL from file '{}': {}", *name, err.text());
  }

  log.Debugf("downloading from {}", url);
  auto bytes = Download(ctx, url, clock);
  if (!bytes.ok()) return bytes.error();
  log.Debugf("download from {} has completed", url);
  auto crl = ParseAndVerify(*bytes, issuer, clock);
  if (!crl.ok()) return crl.error();
  // Only a list that parsed and verified is saved. A save failure is only logged, and the verified
  // list is still returned.
  if (storage) {
    if (core::Error err = storage->Save(*name, *bytes)) {
      log.Warnf("failed to save downloaded CRL: {}", err.text());
    }
  }
  log.Debugf("CRL is loaded");
  return crl;
}

std::vector<std::string> DistributionPoints(X509* cert) {
  std::vector<std::string> urls;
  auto* dps = static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
    // Type 0 is a full name (a list of general names); relative names and points without a name
    // are skipped.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      // Only URI entries are kept, in the order the extension lists them.
      if (gn->type != GEN_URI) continue;
      ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  CRL_DIST_POINTS_free(dps);
  return urls;
}

}  // namespace

core::Result<std::string> CRLFileName(const std::string& url) {
  auto u = urlx::Parse(url);
  if (!u.ok()) {
    return core::New("convert CRL distribution point url " + url +
                     " to filename: " + u.error().text());
  }
  std::string path = u->path;
  for (char& c : path) {
    if (c == '/') c = '-';
  }
  return u->scheme + "+" + u->host + path;
}

core::Error VerifyCertAgainstCRL(const core::Context& ctx, x509_st* cert, x509_st* issuer,
                                 CRLStorage* storage, Logger& log, clocking::Clock* clock) {
  const std::string serial = osslx::SerialDecimal(cert);
  log.Debugf("verifying revocation status for the certificate with serial number {}", serial);
  std::vector<std::string> urls = DistributionPoints(cert);
  // Having no URL at all is a hard failure, distinct from URLs that all fail to yield a list.
  if (urls.empty()) return core::New("certificate does not contain CRL distribution points");
  for (const auto& url : urls) {
    auto crl = GetCRL(ctx, url, issuer, storage, log, clock);
    if (!crl.ok()) {
      log.Warnf("failed to obtain CRL: {}", crl.error().text());
      // An unusable URL only moves on to the next one. The loop returns at the first list that
      // could be obtained, whether or not it lists the certificate.
      continue;
    }
    X509_REVOKED* revoked = nullptr;
    if (X509_CRL_get0_by_serial(crl->get(), &revoked,
                                const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert))) == 1) {
      return core::New("certificate with serial number " + serial + " is revoked (CRL: " + url +
                       ")");
    }
    log.Debugf("certificate with serial number {} is NOT revoked", serial);
    return {};
  }
  // Reached only when every distribution point failed to give a verified list.
  return core::New("could not verify revocation status for certificate with serial number " +
                   serial);
}

}  // namespace httpx
