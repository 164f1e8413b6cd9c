// The compact serialization of a signed JSON web token: decoding and the RSA signature check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/idp_token/jwk.h"

struct evp_md_ctx_st;

namespace idp_token {

// The longest token text taken.
inline constexpr size_t kMaxTokenBytes = 64 << 10;

struct CompactJWS {
  std::string alg;                 // the header's "alg"
  std::optional<std::string> kid;  // the header's "kid", when present
  std::string payload;             // the decoded payload (JSON text)
  std::string signing_input;       // header and payload as sent, joined by "."
  std::string signature;           // decoded
};

// Splits and decodes a token "header.payload.signature". The header must be a JSON object
// with a text "alg"; a "kid" that is present must be a text; "crit" and a "b64" other than
// true are refused (no header extension is understood).
core::Result<CompactJWS> DecodeCompact(std::string_view token);

// The error of a signature that does not verify with the key (its text says "verification
// error").
extern const core::Error kVerificationError;

// An RSA public key set up to check RS256, RS384 and RS512 signatures: the verify contexts
// are made once and copied for each check, which spares the per-check set-up. Safe for
// concurrent use.
class RSAVerifier {
 public:
  static core::Result<std::shared_ptr<const RSAVerifier>> New(PublicKey key);
  ~RSAVerifier();
  RSAVerifier(const RSAVerifier&) = delete;
  RSAVerifier& operator=(const RSAVerifier&) = delete;

  // kVerificationError when the signature does not verify; an error naming the algorithm for
  // any other than the three.
  core::Error Verify(const std::string& alg, std::string_view signing_input,
                     std::string_view signature) const;

 private:
  RSAVerifier() = default;
  PublicKey key_;
  evp_md_ctx_st* rs256_ = nullptr;
  evp_md_ctx_st* rs384_ = nullptr;
  evp_md_ctx_st* rs512_ = nullptr;
};

}  // namespace idp_token
