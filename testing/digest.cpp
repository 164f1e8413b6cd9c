/*
 * Wraps an OpenSSL EVP digest context: the constructor looks up the digest by name and initializes
 * it, Update feeds bytes, and Hex finalizes it.
 */
#include "testing/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace tmtest {

Digest::Digest(const std::string& md) : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* type = EVP_get_digestbyname(md.c_str());
  // The context is freed before throwing, because a destructor does not run for an object whose
  // constructor threw.
  if (!ctx_ || !type || EVP_DigestInit_ex(ctx_, type, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("no digest " + md);
  }
}

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

void Digest::Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Digest::Hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out, &len);
  std::string hex;
  // Each byte becomes two lower-case hex digits, so a 16-byte MD5 gives 32 characters.
  for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", out[k]);
  return hex;
}

}  // namespace tmtest
