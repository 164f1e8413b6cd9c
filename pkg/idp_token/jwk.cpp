/*
 * Reads a JSON web key set into plain key records and turns an RSA record into an OpenSSL public
 * key. The set is parsed under the shared byte limit, a depth of 8 and at most kMaxKeys entries,
 * each member read on its own so an unreadable member stays empty. RSAPublicKey decodes modulus
 * and exponent under byte caps, refuses weak values, and builds the key through OpenSSL's
 * parameter builder and fromdata calls. Each OpenSSL object is held by a unique_ptr, so every
 * early return frees it.
 */
#include "pkg/idp_token/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "pkg/idp_token/base64url.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/if_readable.h"
#include "pkg/jsonrec/text.h"
#include "pkg/netx/osslx/osslx.h"

namespace idp_token {

// A key's members are read each on its own: a key set may hold keys of other types whose
// members this reader does not know, and one odd member costs only that member.
constexpr auto JsonFields(jsonrec::Tag<JSONWebKey>) {
  using jsonrec::IfReadable;
  using jsonrec::Optional;
  using K = JSONWebKey;
  return jsonrec::Fields(
      Optional("kid", &K::kid).With(IfReadable{}), Optional("kty", &K::kty).With(IfReadable{}),
      Optional("alg", &K::alg).With(IfReadable{}), Optional("use", &K::use).With(IfReadable{}),
      Optional("n", &K::n).With(IfReadable{}), Optional("e", &K::e).With(IfReadable{}));
}

namespace {

constexpr size_t kMaxKeySetDepth = 8;

struct KeySet {
  std::vector<JSONWebKey> keys;
};

constexpr auto JsonFields(jsonrec::Tag<KeySet>) {
  // More entries than kMaxKeys fail the whole set; a missing "keys" leaves the list empty.
  return jsonrec::Fields(jsonrec::Optional("keys", &KeySet::keys).MaxItems(kMaxKeys));
}

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The byte cap makes an oversized text fail in the base64 reader before any big number is built;
// an empty result is refused because it would give zero.
core::Result<BigNum> DecodeBigNum(const std::string& b64, const char* what, size_t max_bytes) {
  auto bytes = Base64URLDecode(b64, max_bytes);
  if (!bytes.ok()) return core::Wrap(bytes.error(), std::string("invalid ") + what);
  if (bytes->empty()) return core::New(std::string("invalid ") + what + ": empty");
  BigNum bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()),
                      static_cast<int>(bytes->size()), nullptr),
            &BN_free);
  if (!bn) return core::New(std::string("invalid ") + what + ": " + osslx::ErrorText());
  return bn;
}

}  // namespace

core::Result<std::vector<JSONWebKey>> DecodeKeySet(std::string_view json) {
  auto set = jsonrec::DecodeText<KeySet>(json, {json_converter::kMaxBytes, kMaxKeySetDepth});
  if (!set.ok()) return set.error();
  return std::move(set->keys);
}

core::Result<PublicKey> RSAPublicKey(const JSONWebKey& key) {
  if (key.kty != "RSA") return core::New("key type " + key.kty + " is not RSA");
  // The modulus may hold kMaxModulusBits / 8 = 2048 bytes, and the exponent 8 bytes, so at most 64
  // bits.
  auto n = DecodeBigNum(key.n, "modulus", kMaxModulusBits / 8);
  if (!n.ok()) return n.error();
  auto e = DecodeBigNum(key.e, "exponent", 8);
  if (!e.ok()) return e.error();
  // A short modulus can be factored; an exponent of 1 makes any padded digest a valid
  // "signature", and an even one is no RSA key at all.
  if (BN_num_bits(n->get()) < static_cast<int>(kMinModulusBits)) {
    return core::New("RSA modulus of " + std::to_string(BN_num_bits(n->get())) +
                     " bits is shorter than " + std::to_string(kMinModulusBits) + " bits");
  }
  if (!BN_is_odd(e->get()) || BN_is_one(e->get())) {
    return core::New("RSA exponent must be odd and at least 3");
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      &OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e->get()) != 1) {
    return core::New("failed to build RSA key: " + osslx::ErrorText());
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  // EVP_PKEY_PUBLIC_KEY asks for a public key only, built from just n and e.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return core::New("failed to build RSA key: " + osslx::ErrorText());
  }
  // The shared pointer takes ownership of pkey and frees it with EVP_PKEY_free when the last copy
  // goes.
  return PublicKey(pkey, &EVP_PKEY_free);
}

}  // namespace idp_token
