/*
 * Exercises NewTransportEx end to end against fake TLS servers whose certificates come from test
 * CAs. It covers host-name and chain verification with caller roots, public-key pins that must
 * come from the verified chain, and CRL checks through downloads, the store, stale lists and a
 * download time limit. Small in-memory implementations of the store, root loader and logger are
 * guarded by mutexes so tests can read them while the transport uses them. Most tests are tables
 * of cases run through Get, which makes a new transport each time.
 */
#include "pkg/netx/httpx/transport_ex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/netx/httpx/crl.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace httpx {
namespace {

using httpfake::Reply;
using namespace std::chrono_literals;

// Keeps stored lists in a map; Files returns a copy, so tests can compare what GetCRL saved.
class MemoryStorage final : public CRLStorage {
 public:
  core::Result<std::string> Load(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(name);
    // GetCRL logs a missing name as a warning and then downloads.
    if (it == files_.end()) return core::New("no such file");
    return it->second;
  }
  core::Error Save(const std::string& name, const std::string& bytes) override {
    std::lock_guard lock(mu_);
    files_[name] = bytes;
    return {};
  }
  std::map<std::string, std::string> Files() {
    std::lock_guard lock(mu_);
    return files_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

class RootsLoader final : public TLSCALoader {
 public:
  explicit RootsLoader(core::Result<std::vector<std::string>> pems) : pems_(std::move(pems)) {}
  // Returns the same result, list or error, on every load.
  core::Result<std::vector<std::string>> LoadCAs() override { return pems_; }

 private:
  core::Result<std::vector<std::string>> pems_;
};

class RecordingLogger final : public Logger {
 public:
  void Log(Level level, std::string msg) override {
    std::lock_guard lock(mu_);
    // Only warnings are kept; other levels are dropped.
    if (level == Level::kWarn) warnings_.push_back(std::move(msg));
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

std::shared_ptr<const httpfake::TestCa> NewCa() {
  auto ca = httpfake::TestCa::Create();
  EXPECT_OK(ca);
  // Copies the CA into a shared_ptr so servers and configs can share it.
  return std::make_shared<httpfake::TestCa>(*ca);
}

std::unique_ptr<httpfake::Server> TlsServer(std::shared_ptr<const httpfake::TestCa> ca,
                                            httpfake::IssueOptions cert = {}) {
  httpfake::Server::Options o;
  o.tls = true;
  o.ca = std::move(ca);
  o.cert = std::move(cert);
  auto srv = std::make_unique<httpfake::Server>(o);
  // Every path answers 200 with the body "secure", which the tests compare against.
  srv->Fallback([](const server::Request&) { return Reply::Status(200, "secure"); });
  return srv;
}

// SHA-256 of the certificate's public-key info, lower-case hex.
std::string KeyHash(const std::string& cert_pem) {
  // Hashes the key independently of PublicKeyHash (snprintf instead of a lookup table), so a
  // shared mistake in both would not go unnoticed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

core::Result<std::string> Get(std::shared_ptr<const TLSConfig> tls, const std::string& url,
                              std::shared_ptr<Logger> log = nullptr,
                              clocking::Clock* clock = nullptr) {
  TransportConfigEx cfg;
  cfg.tls_client_config = std::move(tls);
  cfg.log = std::move(log);
  cfg.clock = clock;
  // A fresh transport per call has no pooled connections, so each request runs the handshake and
  // its checks anew.
  auto t = NewTransportEx(cfg);
  auto r = t->RoundTrip(httpc::NewRequest(core::Context::Background(), "GET", url));
  if (!r.ok()) return r.error();
  auto body = httpc::ReadAll(*(*r)->body);
  (void)(*r)->body->Close();
  return body;
}

std::shared_ptr<TLSConfig> Trusting(const httpfake::TestCa& ca) {
  auto tls = std::make_shared<TLSConfig>();
  // Only this CA's certificate is trusted, replacing the system roots.
  tls->ca_certs = std::make_shared<RootsLoader>(std::vector<std::string>{ca.cert_pem()});
  return tls;
}

TEST(TransportExTest, ServersAreVerifiedByChainAndHostName) {
  auto ca = NewCa();
  auto good = TlsServer(ca);
  auto misnamed = TlsServer(ca, {.dns_names = {"other.test"}, .ips = {}, .crl_urls = {}});
  auto no_roots = std::make_shared<TLSConfig>();
  // "junk" contains no PEM certificate, so LoadRoots adds none and reports the roots as empty.
  no_roots->ca_certs = std::make_shared<RootsLoader>(std::vector<std::string>{"junk"});
  auto failing_roots = std::make_shared<TLSConfig>();
  failing_roots->ca_certs =
      std::make_shared<RootsLoader>(core::Result<std::vector<std::string>>(core::New("boom")));
  auto insecure = std::make_shared<TLSConfig>();
  insecure->no_verify = true;

  struct Case {
    std::string name;
    std::shared_ptr<const TLSConfig> tls;
    std::string url;
    std::string want_err;  // empty: the request succeeds
  };
  const Case cases[] = {
      {"system roots only", std::make_shared<TLSConfig>(), good->Url(), "SSL certificate problem"},
      {"no settings: system roots", nullptr, good->Url(), "SSL certificate problem"},
      {"caller's roots", Trusting(*ca), good->Url(), ""},
      {"host name by name", Trusting(*ca), "https://localhost:" + std::to_string(good->Port()), ""},
      {"host name mismatch", Trusting(*ca), misnamed->Url(),
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"roots without certificates", no_roots, good->Url(), "httpx: dynamic root CAs are empty"},
      {"roots fail to load", failing_roots, good->Url(),
       "httpx: failed to load dynamic root CAs: boom"},
      {"no verification", insecure, misnamed->Url(), ""},
  };
  for (const auto& c : cases) {
    auto body = Get(c.tls, c.url + "/");
    if (c.want_err.empty()) {
      ASSERT_OK(body) << c.name;
      EXPECT_EQ(*body, "secure");
    } else {
      ASSERT_THAT(body, tmtest::ErrorHasText(c.want_err));
    }
  }
}

TEST(TransportExTest, PinnedKeysMustAllBePresented) {
  auto ca = NewCa();
  auto srv = TlsServer(ca);
  const std::string leaf = KeyHash(srv->ServerCert().cert_pem);
  // The server sends its own certificate only, not the CA's.
  const std::string root = KeyHash(ca->cert_pem());
  // 64 hex characters, like a real hash, that match no key.
  const std::string other(64, 'a');

  struct Case {
    std::string pins;
    std::string missing;  // empty: accepted
  };
  // Duplicates and order do not matter; every listed hash must be found. The CA's key is missing
  // because the server does not present it.
  const Case cases[] = {
      {leaf, ""},
      {leaf + "+" + leaf, ""},
      {leaf + "+" + other, other},
      {other + "+" + leaf, other},
      {root, root},
  };
  for (const auto& c : cases) {
    auto tls = Trusting(*ca);
    tls->pubkey_sha256 = c.pins;
    auto body = Get(tls, srv->Url() + "/");
    if (c.missing.empty()) {
      EXPECT_OK(body) << c.pins;
    } else {
      ASSERT_THAT(body,
                  tmtest::ErrorHasText("peer public key mismatch, missing cert SHA: " + c.missing));
    }
  }
}

TEST(TransportExTest, PinsMatchOnlyTheChainThatVerificationBuilt) {
  auto ca = NewCa();
  auto stranger = NewCa();
  // The server sends a certificate of another root along with its own: it is not part of
  // the chain that verification builds, so pinning it proves nothing.
  httpfake::Server::Options o;
  o.tls = true;
  o.ca = ca;
  // The stranger's certificate is presented but is not in the verified chain, so its hash is never
  // collected.
  o.extra_chain_pem = stranger->cert_pem();
  httpfake::Server srv(o);
  srv.Fallback([](const server::Request&) { return Reply::Status(200, "secure"); });
  const std::string leaf = KeyHash(srv.ServerCert().cert_pem);
  const std::string sent_along = KeyHash(stranger->cert_pem());

  struct Case {
    std::string pins;
    std::string missing;  // empty: accepted
  };
  const Case cases[] = {
      {leaf, ""},
      {sent_along, sent_along},
      {leaf + "+" + sent_along, sent_along},
  };
  for (const auto& c : cases) {
    auto tls = Trusting(*ca);
    tls->pubkey_sha256 = c.pins;
    auto body = Get(tls, srv.Url() + "/");
    if (c.missing.empty()) {
      EXPECT_OK(body) << c.pins;
    } else {
      ASSERT_THAT(body,
                  tmtest::ErrorHasText("peer public key mismatch, missing cert SHA: " + c.missing));
    }
  }
}

TEST(TransportExTest, EveryNewConnectionIsCheckedAgainstTheRevocationList) {
  auto ca = NewCa();
  httpfake::Server crls;
  const std::string crl_url = crls.Url() + "/ca.crl";
  // Every answer closes its connection: the second request needs a new one, which could
  // resume the first one's TLS session.
  httpfake::Server::Options o;
  o.tls = true;
  o.ca = ca;
  o.cert = {.dns_names = {"localhost"}, .ips = {"127.0.0.1"}, .crl_urls = {crl_url}};
  httpfake::Server srv(o);
  srv.Fallback([](const server::Request&) {
    return Reply::Status(200, "secure").Header("Connection", "close");
  });
  // Both lists come from the same CA: one is empty and one names the server's serial. The CRL
  // server only ever serves the empty one.
  auto clean = ca->Crl({});
  auto revoking = ca->Crl({srv.ServerCert().serial});
  ASSERT_OK(clean);
  ASSERT_OK(revoking);
  crls.On("GET", "/ca.crl", Reply::Status(200, *clean));
  auto name = CRLFileName(crl_url);
  ASSERT_OK(name);

  auto storage = std::make_shared<MemoryStorage>();
  auto tls = Trusting(*ca);
  // The same transport serves both requests. The store starts empty, so the first connection
  // downloads the clean list and saves it under name.
  tls->verify_crl = true;
  tls->crl_storage = storage;
  TransportConfigEx cfg;
  cfg.tls_client_config = tls;
  auto t = NewTransportEx(cfg);
  auto get = [&]() -> core::Error {
    auto r = t->RoundTrip(httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + "/"));
    if (!r.ok()) return r.error();
    auto body = httpc::ReadAll(*(*r)->body);
    (void)(*r)->body->Close();  // read to its end
    return body.ok() ? core::Error() : body.error();
  };
  ASSERT_OK(get());
  // The certificate is revoked after the first connection.
  ASSERT_OK(storage->Save(*name, *revoking));
  core::Error second = get();
  // core::Error is true when it holds an error, so this requires the second request to fail.
  ASSERT_TRUE(second) << "a new connection skipped the revocation check";
  EXPECT_THAT(second, tmtest::ErrorHasText("is revoked"));
}

TEST(TransportExTest, RevokedCertificatesAreRefused) {
  auto ca = NewCa();
  httpfake::Server crls;
  const std::string crl_url = crls.Url() + "/pki/ca.crl";
  auto name = CRLFileName(crl_url);
  ASSERT_OK(name);
  // The host keeps its port, and every '/' of the path becomes '-'.
  EXPECT_EQ(*name, "http+127.0.0.1:" + std::to_string(crls.Port()) + "-pki-ca.crl");

  auto listed =
      TlsServer(ca, {.dns_names = {"localhost"}, .ips = {"127.0.0.1"}, .crl_urls = {crl_url}});
  auto unlisted =
      TlsServer(ca, {.dns_names = {"localhost"}, .ips = {"127.0.0.1"}, .crl_urls = {crl_url}});
  // This server's certificate is issued with no CRL URLs.
  auto no_dp = TlsServer(ca);
  const std::string serial = listed->ServerCert().serial;
  auto fresh = ca->Crl({serial});
  auto expired = ca->Crl({}, -60);
  auto foreign = NewCa()->Crl({});
  auto future = ca->Crl({}, 2 * 24 * 3600, 24 * 3600);
  ASSERT_OK(future);
  ASSERT_OK(fresh);
  ASSERT_OK(expired);
  ASSERT_OK(foreign);

  struct Case {
    std::string name;
    httpfake::Server* server;
    Reply crl_reply;
    std::string stored;  // in the store before the request; empty: nothing
    std::string want_err;
    size_t want_downloads;
    std::string want_warning;  // a warning logged on the way
  };
  // want_downloads counts requests the CRL server saw. Only the leaf is checked against the CA, so
  // there is at most one download per request, and none when a stored list verifies or no URL
  // exists.
  const Case cases[] = {
      {"not on the list", unlisted.get(), Reply::Status(200, *fresh), "", "", 1, ""},
      {"revoked", listed.get(), Reply::Status(200, *fresh), "",
       "certificate with serial number " + serial + " is revoked (CRL: " + crl_url + ")", 1, ""},
      {"no distribution point", no_dp.get(), Reply::Status(200, *fresh), "",
       "certificate does not contain CRL distribution points", 0,
       "chain failed: certificate does not contain CRL distribution points"},
      {"list not found", unlisted.get(), Reply::Status(404), "",
       "could not verify revocation status for certificate with serial number " +
           unlisted->ServerCert().serial,
       1, "failed to obtain CRL: failed to download from '" + crl_url + "', status: 404"},
      {"list of another CA", unlisted.get(), Reply::Status(200, *foreign), "",
       "could not verify revocation status", 1, "failed to check CRL signature"},
      {"stored list used", listed.get(), Reply::Status(404), *fresh, "is revoked", 0, ""},
      {"expired stored list replaced", unlisted.get(), Reply::Status(200, *fresh), *expired, "", 1,
       "failed to load CRL from file '" + *name + "': CRL has expired"},
      {"list issued in the future", unlisted.get(), Reply::Status(200, *future), "",
       "could not verify revocation status", 1, "failed to obtain CRL: CRL is not valid yet"},
      {"stored list issued in the future replaced", unlisted.get(), Reply::Status(200, *fresh),
       *future, "", 1, "failed to load CRL from file '" + *name + "': CRL is not valid yet"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty request log and its own store, so stored lists and counts do
    // not leak between cases.
    crls.ClearRequests();
    crls.On("GET", "/pki/ca.crl", c.crl_reply);
    auto storage = std::make_shared<MemoryStorage>();
    if (!c.stored.empty()) {
      ASSERT_OK(storage->Save(*name, c.stored));
    }
    auto log = std::make_shared<RecordingLogger>();
    auto tls = Trusting(*ca);
    tls->verify_crl = true;
    tls->crl_storage = storage;
    // Get builds a new transport, so each case runs the full check once.
    auto body = Get(tls, c.server->Url() + "/", log);
    if (c.want_err.empty()) {
      EXPECT_OK(body) << c.name;
    } else {
      ASSERT_THAT(body, tmtest::ErrorHasText(c.want_err));
    }
    EXPECT_EQ(crls.Requests().size(), c.want_downloads) << c.name;
    if (!c.want_warning.empty()) {
      EXPECT_THAT(log->Warnings(), ::testing::Contains(::testing::HasSubstr(c.want_warning)))
          << c.name;
    }
    // What was downloaded and verified is kept for the next connection.
    if (c.want_downloads > 0 && c.crl_reply.status == 200 && c.crl_reply.body == *fresh) {
      EXPECT_EQ(storage->Files()[*name], *fresh) << c.name;
    }
  }
}

TEST(TransportExTest, CRLDownloadHasAnOverallTimeLimit) {
  auto ca = NewCa();
  httpfake::Server crls;
  // The CRL server accepts the request but never answers, so only a time limit ends the download.
  crls.On("GET", "/ca.crl", Reply::Stalled());
  auto srv = TlsServer(
      ca, {.dns_names = {"localhost"}, .ips = {"127.0.0.1"}, .crl_urls = {crls.Url() + "/ca.crl"}});
  // CRL expiry is judged on the same clock: it starts at the real time.
  clocking::FakeClock clock(std::chrono::system_clock::now());
  auto tls = Trusting(*ca);
  tls->verify_crl = true;
  core::Result<std::string> body = core::New("not run");
  // Get blocks until the download times out, so it runs on its own thread while this one drives
  // the clock.
  std::thread call([&] { body = Get(tls, srv->Url() + "/", nullptr, &clock); });
  // Waits up to 5 s of real time for the download request to arrive.
  ASSERT_TRUE(crls.WaitForRequests(1, 5s));
  clock.BlockUntil(2);  // the download's overall and response-header limits
  // The overall and header limits are both 60 s, so this advance reaches them. The failed download
  // leaves no list, and the check fails.
  clock.Advance(kCRLDownloadTimeout);
  call.join();
  // There is no store and no log here, so the failure surfaces only as the caller's error text.
  ASSERT_THAT(body, tmtest::ErrorHasText("could not verify revocation status"));
}

}  // namespace
}  // namespace httpx
