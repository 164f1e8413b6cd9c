/*
 * Builds the httpc transport for NewTransportEx, filling in defaults for unset time limits and
 * clock and turning a TLSConfig into two hooks. The setup hook loads a client certificate and the
 * caller's roots into the SSL context. The peer_check hook, installed only when verification is on
 * and pins or CRL checks are asked for, runs pinning and then the chain's revocation check. Both
 * hooks capture the config by shared_ptr so it outlives NewTransportEx, while the clock is
 * captured as a raw pointer and has to outlive the transport.
 */
#include "pkg/netx/httpx/transport_ex.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "pkg/clocking/clock.h"
#include "pkg/netx/httpx/crl.h"
#include "pkg/netx/httpx/pin.h"
#include "pkg/netx/osslx/osslx.h"

namespace httpx {

namespace {

constexpr std::chrono::seconds kDefaultResponseHeaderTimeout{30};
constexpr std::chrono::seconds kDefaultIdleConnTimeout{600};

std::unique_ptr<BIO, decltype(&BIO_free)> MemBio(const std::string& s) {
  return {BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), &BIO_free};
}

// Roots from the caller's loader replace the context's store.
core::Error LoadRoots(TLSCALoader& loader, SSL_CTX* ctx) {
  auto pems = loader.LoadCAs();
  if (!pems.ok())
    return core::New("httpx: failed to load dynamic root CAs: " + pems.error().text());
  X509_STORE* store = X509_STORE_new();
  if (!store) return core::New("httpx: failed to load dynamic root CAs: " + osslx::ErrorText());
  int added = 0;
  for (const auto& pem : *pems) {
    auto bio = MemBio(pem);
    // Each PEM text may hold several certificates. The store takes its own reference on each one
    // it adds, so c is freed here either way.
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, c) == 1) ++added;
      X509_free(c);
    }
  }
  // Clears errors the reading leaves queued, including the one from the read that ends each loop,
  // so they do not appear in later OpenSSL error text.
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    return core::New("httpx: dynamic root CAs are empty");
  }
  // Replaces and frees the context's previous store, so the system roots are no longer trusted.
  SSL_CTX_set_cert_store(ctx, store);  // takes the store
  return {};
}

core::Error LoadClientCertificate(TLSPKLoader& loader, SSL_CTX* ctx) {
  auto cert_pem = loader.LoadCertificate();
  if (!cert_pem.ok()) {
    return core::New("httpx: failed to load dynamic client certificate: " +
                     cert_pem.error().text());
  }
  auto key_pem = loader.LoadPrivateKey();
  if (!key_pem.ok()) {
    return core::New("httpx: failed to load dynamic client private key: " + key_pem.error().text());
  }
  auto cbio = MemBio(*cert_pem);
  auto kbio = MemBio(*key_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // Any failure, including a key that does not match the certificate, gives one error with
  // OpenSSL's queued text.
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return core::New("httpx: failed to create dynamic x509 key pair: " + osslx::ErrorText());
  }
  return {};
}

// The revocation check of the verified chain: each certificate against its issuer, the root
// excepted. A self-signed leaf is accepted as it is.
core::Error CheckChainCRLs(const core::Context& ctx, STACK_OF(X509) * chain, const TLSConfig& tls,
                           Logger& log, clocking::Clock* clock) {
  if (!chain || sk_X509_num(chain) == 0) {
    return core::New("missing certificate chains for verifying CRLs");
  }
  X509* leaf = sk_X509_value(chain, 0);
  // Issuer and subject are compared by name only; no signature is checked for this shortcut.
  if (X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(leaf)) == 0) {
    log.Infof("omit CRL verification error for the self signed certificate '{}'",
              osslx::SerialDecimal(leaf));
    return {};
  }
  // OpenSSL builds one verified chain.
  for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    core::Error err = VerifyCertAgainstCRL(ctx, cert, sk_X509_value(chain, i + 1),
                                           tls.crl_storage.get(), log, clock);
    if (err) {
      log.Warnf("CRL verification for cert '{}' chain failed: {}", osslx::SerialDecimal(cert),
                err.text());
      return err;
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<httpc::Transport> NewTransportEx(TransportConfigEx cfg) {
  httpc::TransportOptions o;
  o.proxy_from_environment = cfg.proxy_from_environment;
  o.response_header_timeout = cfg.response_header_timeout.count() > 0
                                  ? cfg.response_header_timeout
                                  : std::chrono::nanoseconds(kDefaultResponseHeaderTimeout);
  // The connection set-up limit follows the header limit, truncated to milliseconds.
  o.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(o.response_header_timeout);
  o.idle_conn_timeout =
      cfg.idle_conn_timeout.count() > 0 ? cfg.idle_conn_timeout : kDefaultIdleConnTimeout;
  o.clock = cfg.clock ? cfg.clock : clocking::Real();
  if (cfg.tls_client_config) {
    std::shared_ptr<const TLSConfig> tls = cfg.tls_client_config;
    std::shared_ptr<Logger> log = cfg.log ? cfg.log : std::make_shared<NopLogger>();
    clocking::Clock* clock = o.clock;
    o.tls.insecure = tls->no_verify;
    if (tls->ca_certs || tls->pk_cert) {
      // The client certificate is loaded first, so its failure stops the hook before any roots
      // load. Caller roots are skipped under no_verify.
      o.tls.setup = [tls](ssl_ctx_st* ctx) -> core::Error {
        if (tls->pk_cert) {
          if (core::Error err = LoadClientCertificate(*tls->pk_cert, ctx)) return err;
        }
        if (tls->ca_certs && !tls->no_verify) return LoadRoots(*tls->ca_certs, ctx);
        return {};
      };
    }
    if (!tls->no_verify && (!tls->pubkey_sha256.empty() || tls->verify_crl)) {
      o.tls.peer_check = [tls, log, clock](const core::Context& ctx,
                                           x509_store_ctx_st* store) -> core::Error {
        if (!tls->pubkey_sha256.empty()) {
          // Presented certificates come from the peer's untrusted list and the chain from what
          // verification built. A pin failure returns before any CRL work.
          if (core::Error err =
                  CheckPinnedKeys(tls->pubkey_sha256, X509_STORE_CTX_get0_untrusted(store),
                                  X509_STORE_CTX_get0_chain(store))) {
            return err;
          }
        }
        if (tls->verify_crl) {
          return CheckChainCRLs(ctx, X509_STORE_CTX_get0_chain(store), *tls, *log, clock);
        }
        return {};
      };
    }
  }
  return httpc::Transport::Create(std::move(o));
}

}  // namespace httpx
