// JSON web keys and key sets, as an issuer publishes them; RSA public keys made from them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

struct evp_pkey_st;

namespace idp_token {

// The most keys a key set may hold, and the smallest and largest RSA modulus taken.
inline constexpr size_t kMaxKeys = 100;
inline constexpr size_t kMinModulusBits = 2048;
inline constexpr size_t kMaxModulusBits = 16384;

struct JSONWebKey {
  std::string kid;  // "kid"
  std::string kty;  // "kty"
  std::string alg;  // "alg"
  std::string use;  // "use"
  std::string n;    // "n": RSA modulus, base64url
  std::string e;    // "e": RSA exponent, base64url
  // Other key types' members are kept unread (EC keys: "crv", "x", "y").
};

// The "keys" of a key set document, within the size and depth limits of outside input.
core::Result<std::vector<JSONWebKey>> DecodeKeySet(std::string_view json);

using PublicKey = std::shared_ptr<evp_pkey_st>;

// The RSA public key of a JSON web key; an error for other key types, for keys that do not
// decode, and for weak keys (a modulus under kMinModulusBits, an exponent that is even or 1).
core::Result<PublicKey> RSAPublicKey(const JSONWebKey& key);

}  // namespace idp_token
