// OpenIdIssuer: an identity provider's OpenID Connect discovery document and key set, served
// over HTTPS by its own httpfake::Server, with RSA and EC keys made at test time; it signs
// tokens with its RSA keys and can rotate a key under the same key id.
//
//   cloudfake::OpenIdIssuer idp;
//   ASSERT_OK(idp.AddRsaKey("k1"));
//   std::string token = idp.Sign({{"iss", "https://idp"}, {"aud", "tethermill"}}, "k1");
//   ... a parser trusting {"https://idp", idp.Address()} and idp.CaPem() ...
//   EXPECT_EQ(idp.KeySetFetches(), 1u);
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/core/result.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class OpenIdIssuer {
 public:
  OpenIdIssuer();
  ~OpenIdIssuer();

  // "https://127.0.0.1:<port>": the discovery base of the issuer.
  std::string Address() const;
  // The CA that signed the server's certificate.
  std::string CaPem() const;
  httpfake::Server& server();

  // Keys published in the key set, in the order they were added. Rotating replaces the RSA
  // key of `kid` by a new one in place.
  core::Error AddRsaKey(const std::string& kid, int bits = 2048);
  core::Error AddEcKey(const std::string& kid);
  core::Error Rotate(const std::string& kid);
  // Publishes the modulus of a new 2048-bit RSA key under `kid` with the public exponent
  // `exponent` (big-endian bytes) instead of its own: a key no one holds the private half of.
  core::Error AddRsaKeyWithExponent(const std::string& kid, const std::string& exponent);

  // A token of the claims signed with the RSA key `kid` (RS256, RS384 or RS512); the header
  // names `header_kid` when given (a forgery), else `kid` unless it is empty.
  std::string Sign(const nlohmann::json& claims, const std::string& kid,
                   const std::string& alg = "RS256",
                   const std::optional<std::string>& header_kid = std::nullopt) const;
  // A token of the claims under exactly `header`, signed with the RSA key `kid` by the
  // header's "alg".
  std::string SignWithHeader(const nlohmann::json& header, const nlohmann::json& claims,
                             const std::string& kid) const;
  // A token made of the given header and claims and the raw signature bytes.
  static std::string Compose(const nlohmann::json& header, const nlohmann::json& claims,
                             const std::string& signature);

  // The "jwks_uri" of the discovery document (default: Address() + "/keys").
  void SetJwksUri(std::string uri);
  // The status of the key set answer (default 200).
  void SetKeySetStatus(int status);
  // The status of the discovery answer, which carries the document whatever it is (default
  // 200).
  void SetDiscoveryStatus(int status);

  size_t DiscoveryFetches() const;
  size_t KeySetFetches() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httpfake::Server> server_;
};

}  // namespace cloudfake
