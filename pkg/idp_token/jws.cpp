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
  if (token.size() > kMaxTokenBytes) {
    return Malformed("longer than " + std::to_string(kMaxTokenBytes) + " bytes");
  }
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  auto header_text = Base64URLDecode(token.substr(0, d1), kMaxTokenBytes);
  if (!header_text.ok())
    return Malformed("could not base64 decode header: " + header_text.error().text());
  auto header = json_converter::Parse(*header_text, {kMaxTokenBytes, kMaxHeaderDepth});
  if (!header.ok()) return Malformed("could not JSON decode header: " + header.error().text());
  if (!header->is_object()) return Malformed("header is not a JSON object");

  CompactJWS jws;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return Malformed("header has no text \"alg\"");
  jws.alg = alg->get<std::string>();
  if (auto kid = header->find("kid"); kid != header->end()) {
    if (!kid->is_string()) return Malformed("header \"kid\" is not a text");
    jws.kid = kid->get<std::string>();
  }
  auto payload = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1), kMaxTokenBytes);
  if (!payload.ok()) return Malformed("could not base64 decode claim: " + payload.error().text());
  auto signature = Base64URLDecode(token.substr(d2 + 1), kMaxTokenBytes);
  if (!signature.ok()) {
    return Malformed("could not base64 decode signature: " + signature.error().text());
  }
  jws.payload = std::move(*payload);
  jws.signature = std::move(*signature);
  jws.signing_input = std::string(token.substr(0, d2));
  return jws;
}

core::Error VerifyRSA(const std::string& alg, const PublicKey& key, std::string_view signing_input,
                      std::string_view signature) {
  const EVP_MD* md = alg == "RS256"   ? EVP_sha256()
                     : alg == "RS384" ? EVP_sha384()
                     : alg == "RS512" ? EVP_sha512()
                                      : nullptr;
  if (!md) return core::New("unknown token signing algorithm '" + alg + "'");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
  ERR_clear_error();
  return ok ? core::Error() : kVerificationError;
}

}  // namespace idp_token
