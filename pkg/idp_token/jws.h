// The compact serialization of a signed JSON web token: decoding and the RSA signature check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/idp_token/jwk.h"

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
// with a text "alg"; a "kid" that is present must be a text.
core::Result<CompactJWS> DecodeCompact(std::string_view token);

// The error of a signature that does not verify with the key (its text says "verification
// error").
extern const core::Error kVerificationError;

// Checks an RS256, RS384 or RS512 signature; kVerificationError when it does not verify.
core::Error VerifyRSA(const std::string& alg, const PublicKey& key, std::string_view signing_input,
                      std::string_view signature);

}  // namespace idp_token
