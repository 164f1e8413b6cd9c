#include "pkg/encryption/encryption.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "pkg/encryption/base64.h"

namespace encryption {

namespace {

constexpr size_t kIVSize = 16;

using Key = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Key DeriveKey(std::string_view key_text) {
  Key key{};
  SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), key.data());
  return key;
}

core::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return core::New(fmt::format("{}: {}", what, code != 0 ? buf : "unknown OpenSSL error"));
}

// AES-256-CTR over `in` with the whole 16-byte IV as the initial big-endian counter block.
core::Result<std::string> CTR(const Key& key, const unsigned char* iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return OpenSSLError("failed to create cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1) {
    return OpenSSLError("failed to initialise AES-CTR");
  }
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1) {
    return OpenSSLError("failed to run AES-CTR");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) !=
      1) {
    return OpenSSLError("failed to finish AES-CTR");
  }
  return out;
}

}  // namespace

core::Result<std::string> EncryptPassword(std::string_view plain, std::string_view key_text) {
  Key key = DeriveKey(key_text);
  std::array<unsigned char, kIVSize> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return OpenSSLError("failed to read random bytes");
  }
  auto cipher = CTR(key, iv.data(), plain);
  if (!cipher.ok()) return cipher.error();
  std::string raw(reinterpret_cast<const char*>(iv.data()), iv.size());
  raw += *cipher;
  return EncodeBase64URL(raw);
}

core::Result<std::string> DecryptPassword(std::string_view encoded, std::string_view key_text) {
  auto raw = DecodeBase64URL(encoded);
  if (!raw.ok()) return raw.error();
  if (raw->size() < kIVSize) {
    return core::New(fmt::format(
        "cryptoPassword too short. It decodes to {} bytes but the minimum length is 16",
        raw->size()));
  }
  Key key = DeriveKey(key_text);
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data());
  return CTR(key, iv, std::string_view(*raw).substr(kIVSize));
}

}  // namespace encryption
