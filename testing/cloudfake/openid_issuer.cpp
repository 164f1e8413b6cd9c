/*
 * Runs an HTTPS issuer on its own server: the constructor registers the discovery and key-set
 * routes, which read the shared State under its mutex, and the Add and Rotate methods generate
 * keys with OpenSSL and append or replace them in that State. Sign and SignWithHeader look up an
 * RSA key by kid, sign the encoded header and claims with the digest the header's alg names, and
 * join three Base64url parts; Compose joins given parts without signing. Fetch counters and
 * settable statuses let tests see and shape what a client receives.
 */
#include "testing/cloudfake/openid_issuer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <mutex>
#include <vector>

#include "pkg/idp_token/base64url.h"
#include "testing/cloudfake/json_reply.h"

namespace cloudfake {

namespace {

using PKey = std::shared_ptr<EVP_PKEY>;

// Reads a big-number parameter of the key (modulus, exponent or an EC coordinate) as big-endian
// bytes without leading zeros and Base64url-encodes them; a parameter the key lacks gives "".
std::string BigNumParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return "";
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  // BN_free releases the copy that EVP_PKEY_get_bn_param allocated.
  BN_free(bn);
  return idp_token::Base64URLEncode(bytes);
}

}  // namespace

struct OpenIdIssuer::State {
  struct Key {
    std::string kid;
    // false marks a P-256 EC key; only RSA entries can sign or be rotated.
    bool rsa = true;
    PKey pkey;
    std::string exponent;  // published instead of the key's own when set
  };
  mutable std::mutex mu;
  std::vector<Key> keys;
  std::string address;
  std::string jwks_uri;
  // The statuses and fetch counters are all read and written under mu.
  int key_set_status = 200;
  int discovery_status = 200;
  size_t discovery_fetches = 0;
  size_t key_set_fetches = 0;

  // Builds the published key set: RSA entries as RS256 signing keys with modulus and exponent, EC
  // entries with their P-256 point, in the order of the keys vector; called with mu held.
  nlohmann::json KeySet() const {
    nlohmann::json keys_json = nlohmann::json::array();
    for (const auto& k : keys) {
      if (k.rsa) {
        keys_json.push_back(
            {{"kty", "RSA"},
             {"kid", k.kid},
             {"use", "sig"},
             {"alg", "RS256"},
             {"n", BigNumParam(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N)},
             {"e", k.exponent.empty() ? BigNumParam(k.pkey.get(), OSSL_PKEY_PARAM_RSA_E)
                                      : idp_token::Base64URLEncode(k.exponent)}});
      } else {
        keys_json.push_back({{"kty", "EC"},
                             {"kid", k.kid},
                             {"use", "sig"},
                             {"crv", "P-256"},
                             {"x", BigNumParam(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X)},
                             {"y", BigNumParam(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y)}});
      }
    }
    return {{"keys", keys_json}};
  }
};

OpenIdIssuer::OpenIdIssuer() : state_(std::make_shared<State>()) {
  httpfake::Server::Options o;
  o.tls = true;
  server_ = std::make_unique<httpfake::Server>(o);
  // The address comes from the server's URL, so it is read only once server_ exists; jwks_uri
  // defaults to the key route of this same server.
  state_->address = Address();
  state_->jwks_uri = Address() + "/keys";
  // The handlers capture a weak pointer, so the routes do not keep State alive on their own.
  std::weak_ptr<State> weak = state_;
  server_->Handle("GET", "/.well-known/openid-configuration", [weak](server::Request&) {
    auto s = weak.lock();
    std::lock_guard lock(s->mu);
    ++s->discovery_fetches;
    nlohmann::json doc = {{"issuer", s->address},
                          {"jwks_uri", s->jwks_uri},
                          {"id_token_signing_alg_values_supported", {"RS256"}}};
    // The status is applied to the full document, so a non-200 answer still carries the issuer and
    // jwks_uri.
    return JsonResponse(s->discovery_status, doc.dump());
  });
  server_->Handle("GET", "/keys", [weak](server::Request&) {
    auto s = weak.lock();
    std::lock_guard lock(s->mu);
    ++s->key_set_fetches;
    // A non-200 key-set answer carries an empty key list; the fetch is counted either way.
    if (s->key_set_status != 200) return JsonResponse(s->key_set_status, R"({"keys":[]})");
    return JsonResponse(200, s->KeySet().dump());
  });
}

// server_ is declared after state_ and is therefore destroyed before it.
OpenIdIssuer::~OpenIdIssuer() = default;

std::string OpenIdIssuer::Address() const { return server_->Url(); }
std::string OpenIdIssuer::CaPem() const { return server_->CaPem(); }
httpfake::Server& OpenIdIssuer::server() { return *server_; }

core::Error OpenIdIssuer::AddRsaKey(const std::string& kid, int bits) {
  // The shared pointer frees the key with EVP_PKEY_free once the last copy, in State or in a
  // signing call, goes away.
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
  if (!key) return core::New("failed to generate an RSA key");
  std::lock_guard lock(state_->mu);
  // Entries are appended, so adding a kid again publishes a second key under the same kid.
  state_->keys.push_back({kid, true, key, ""});
  return {};
}

core::Error OpenIdIssuer::AddRsaKeyWithExponent(const std::string& kid,
                                                const std::string& exponent) {
  // Keys are generated before the lock is taken, so the slow generation does not hold up the
  // handlers.
  PKey key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) return core::New("failed to generate an RSA key");
  std::lock_guard lock(state_->mu);
  state_->keys.push_back({kid, true, key, exponent});
  return {};
}

core::Error OpenIdIssuer::AddEcKey(const std::string& kid) {
  PKey key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return core::New("failed to generate an EC key");
  std::lock_guard lock(state_->mu);
  state_->keys.push_back({kid, false, key, ""});
  return {};
}

core::Error OpenIdIssuer::Rotate(const std::string& kid) {
  PKey key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) return core::New("failed to generate an RSA key");
  std::lock_guard lock(state_->mu);
  // Only the first RSA entry with the kid is replaced; EC entries are skipped, and with no match
  // the new key is dropped and an error returned.
  for (auto& k : state_->keys) {
    if (k.kid == kid && k.rsa) {
      k.pkey = key;
      return {};
    }
  }
  return core::New("no RSA key " + kid);
}

std::string OpenIdIssuer::Compose(const nlohmann::json& header, const nlohmann::json& claims,
                                  const std::string& signature) {
  return idp_token::Base64URLEncode(header.dump()) + "." +
         idp_token::Base64URLEncode(claims.dump()) + "." + idp_token::Base64URLEncode(signature);
}

std::string OpenIdIssuer::Sign(const nlohmann::json& claims, const std::string& kid,
                               const std::string& alg,
                               const std::optional<std::string>& header_kid) const {
  nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
  // header_kid changes only the header; the signing key is still the one of kid. Sign(c, "k1",
  // "RS256", "k2") signs with k1 but names k2, and an empty name leaves "kid" out.
  const std::string named = header_kid.value_or(kid);
  if (!named.empty()) header["kid"] = named;
  return SignWithHeader(header, claims, kid);
}

std::string OpenIdIssuer::SignWithHeader(const nlohmann::json& header, const nlohmann::json& claims,
                                         const std::string& kid) const {
  PKey key;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& k : state_->keys) {
      // No break: with a repeated kid the last RSA entry signs. The key is copied out so signing
      // runs outside the lock.
      if (k.kid == kid && k.rsa) key = k.pkey;
    }
  }
  if (!key) {
    // A missing key fails the running test through gtest and yields "" instead of an error value.
    ADD_FAILURE() << "no RSA key " << kid;
    return "";
  }
  // A header without "alg" is signed as RS256.
  const std::string alg = header.value("alg", "RS256");
  std::string input =
      idp_token::Base64URLEncode(header.dump()) + "." + idp_token::Base64URLEncode(claims.dump());
  // Any alg other than RS384 and RS512, even a non-RSA name, is digested with SHA-256.
  const EVP_MD* md = alg == "RS384" ? EVP_sha384() : alg == "RS512" ? EVP_sha512() : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign, with no output buffer, only stores the largest signature length in
  // len; the second one signs.
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    ADD_FAILURE() << "signing failed";
    return "";
  }
  sig.resize(len);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    ADD_FAILURE() << "signing failed";
    return "";
  }
  // The second call stores the length actually written, and the string is trimmed to it.
  sig.resize(len);
  return input + "." + idp_token::Base64URLEncode(sig);
}

void OpenIdIssuer::SetJwksUri(std::string uri) {
  std::lock_guard lock(state_->mu);
  state_->jwks_uri = std::move(uri);
}

void OpenIdIssuer::SetKeySetStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->key_set_status = status;
}

void OpenIdIssuer::SetDiscoveryStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->discovery_status = status;
}

size_t OpenIdIssuer::DiscoveryFetches() const {
  std::lock_guard lock(state_->mu);
  return state_->discovery_fetches;
}

size_t OpenIdIssuer::KeySetFetches() const {
  std::lock_guard lock(state_->mu);
  return state_->key_set_fetches;
}

}  // namespace cloudfake
