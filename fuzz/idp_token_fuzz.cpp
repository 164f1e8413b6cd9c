// Identity-provider token decoding: no crash on any token or key set text; base64url decodes
// only canonical texts, which encode back to themselves; a decoded token's signing input is
// the text it came from, up to the last dot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/idp_token/base64url.h"
#include "pkg/idp_token/claims.h"
#include "pkg/idp_token/jwk.h"
#include "pkg/idp_token/jws.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = idp_token::Base64URLDecode(text, 1 << 16); bytes.ok()) {
    Check(idp_token::Base64URLEncode(*bytes) == text);
  }
  if (auto jws = idp_token::DecodeCompact(text); jws.ok()) {
    Check(text.compare(0, jws->signing_input.size(), jws->signing_input) == 0);
    Check(text.rfind('.') == jws->signing_input.size());
    (void)idp_token::DecodeClaims(jws->payload);
  }
  (void)idp_token::DecodeClaims(text);
  if (auto keys = idp_token::DecodeKeySet(text); keys.ok()) {
    Check(keys->size() <= idp_token::kMaxKeys);
    for (const auto& k : *keys) (void)idp_token::RSAPublicKey(k);
  }
  return 0;
}
