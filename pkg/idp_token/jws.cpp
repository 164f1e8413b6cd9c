/*
 * Splits a compact JWS token into its decoded parts and checks RSA PKCS#1 v1.5 signatures over its
 * signing input. DecodeCompact caps the token length, requires exactly two dots, and decodes every
 * segment with the token size as byte cap. From the header it reads only "alg" and "kid".
 * RSAVerifier::New prepares one digest-verify context per supported hash on its key, and Verify
 * copies the matching one for each call, so the prepared contexts are never fed data.
 */
#include "pkg/idp_token/jws.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "pkg/idp_token/base64url.h"
#include "pkg/json_converter/parse.h"

namespace idp_token {

namespace {

constexpr size_t kMaxHeaderDepth = 8;

core::Error Malformed(const std::string& why) { return core::New("token is malformed: " + why); }

}  // namespace

const core::Error kVerificationError = core::New("token signature is invalid: verification error");

core::Result<CompactJWS> DecodeCompact(std::string_view token) {
  // The length is checked first, so an oversized token is never scanned or decoded.
  if (token.size() > kMaxTokenBytes) {
    return Malformed("longer than " + std::to_string(kMaxTokenBytes) + " bytes");
  }
  size_t d1 = token.find('.');
  // d2 is searched only after d1, and a third dot must be absent: "a.b.c.d" gives d1 = 1 and d2 =
  // 3, then a dot at 5, so it is refused.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  auto header_text = Base64URLDecode(token.substr(0, d1), kMaxTokenBytes);
  if (!header_text.ok())
    return Malformed("could not base64 decode header: " + header_text.error().text());
  auto header = json_converter::Parse(*header_text, {kMaxTokenBytes, kMaxHeaderDepth});
  if (!header.ok()) return Malformed("could not JSON decode header: " + header.error().text());
  // Valid JSON that is not an object, such as "[]", stops here.
  if (!header->is_object()) return Malformed("header is not a JSON object");

  CompactJWS jws;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return Malformed("header has no text \"alg\"");
  jws.alg = alg->get<std::string>();
  if (auto kid = header->find("kid"); kid != header->end()) {
    if (!kid->is_string()) return Malformed("header \"kid\" is not a text");
    jws.kid = kid->get<std::string>();
  }
  // No header extension is understood, so a token that marks one as critical is refused, as
  // is one whose payload is not base64url-encoded.
  if (header->contains("crit")) return Malformed("header \"crit\" is not supported");
  // Only the JSON value true passes; false, the string "true" or a number are refused.
  if (auto b64 = header->find("b64"); b64 != header->end() && *b64 != true) {
    return Malformed("header \"b64\" other than true is not supported");
  }
  // An empty payload segment, as between two adjacent dots, decodes to an empty string.
  auto payload = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1), kMaxTokenBytes);
  if (!payload.ok()) return Malformed("could not base64 decode claim: " + payload.error().text());
  auto signature = Base64URLDecode(token.substr(d2 + 1), kMaxTokenBytes);
  if (!signature.ok()) {
    return Malformed("could not base64 decode signature: " + signature.error().text());
  }
  jws.payload = std::move(*payload);
  jws.signature = std::move(*signature);
  // The signing input runs up to, but not including, the second dot, as sent.
  jws.signing_input = std::string(token.substr(0, d2));
  return jws;
}

core::Result<std::shared_ptr<const RSAVerifier>> RSAVerifier::New(PublicKey key) {
  std::shared_ptr<RSAVerifier> v(new RSAVerifier());
  v->key_ = std::move(key);
  struct Alg {
    const char* digest;
    evp_md_ctx_st** ctx;
  };
  for (const Alg& a :
       {Alg{"SHA256", &v->rs256_}, Alg{"SHA384", &v->rs384_}, Alg{"SHA512", &v->rs512_}}) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, a.digest, nullptr),
                                                       &EVP_MD_free);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    *a.ctx = ctx;
    if (!md || !ctx || EVP_DigestVerifyInit(ctx, &pctx, md.get(), nullptr, v->key_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      // Failed OpenSSL calls leave entries in this thread's error queue; they are cleared so later
      // reads of that queue do not see them.
      ERR_clear_error();
      return core::New(std::string("failed to set up the ") + a.digest + " signature check");
    }
  }
  return std::shared_ptr<const RSAVerifier>(std::move(v));
}

RSAVerifier::~RSAVerifier() {
  EVP_MD_CTX_free(rs256_);
  EVP_MD_CTX_free(rs384_);
  EVP_MD_CTX_free(rs512_);
}

core::Error RSAVerifier::Verify(const std::string& alg, std::string_view signing_input,
                                std::string_view signature) const {
  // Only these three names are known; any other, "none" included, gets its own error, not
  // kVerificationError.
  const EVP_MD_CTX* tmpl = alg == "RS256"   ? rs256_
                           : alg == "RS384" ? rs384_
                           : alg == "RS512" ? rs512_
                                            : nullptr;
  if (!tmpl) return core::New("unknown token signing algorithm '" + alg + "'");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Each call verifies on a fresh copy of the prepared context, so the stored one keeps its
  // initial state.
  bool ok = ctx && EVP_MD_CTX_copy_ex(ctx.get(), tmpl) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
  ERR_clear_error();
  // A wrong signature and an OpenSSL failure both return kVerificationError.
  return ok ? core::Error() : kVerificationError;
}

}  // namespace idp_token
