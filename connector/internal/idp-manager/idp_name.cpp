/*
 * Generates identity-provider names by hex-encoding ten random bytes after a fixed prefix.
 * OpenSSL's RAND_bytes is the default source.
 */
#include "connector/internal/idp-manager/idp_name.h"

#include <openssl/rand.h>

#include <array>

#include "pkg/logcore/context.h"

namespace idpmanager {

bool CryptoRandom(unsigned char* out, size_t n) {
  // RAND_bytes returns 1 only on success; n is narrowed to int.
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

core::Result<std::string> generateIdpName(const core::Context& ctx, const RandomSource& random) {
  std::array<unsigned char, 10> bytes{};
  if (!random(bytes.data(), bytes.size())) {
    core::Error err = core::New("failed to read random bytes");
    logcore::FromContext(ctx).Warn("Failed to generate random IDP name", {logcore::Err(err)});
    return err;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "korvane-idp-";
  // The high nibble comes first, then the low one. A byte 0xa7 appends "a7", so ten bytes give
  // twenty digits.
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0xf];
  }
  return name;
}

}  // namespace idpmanager
