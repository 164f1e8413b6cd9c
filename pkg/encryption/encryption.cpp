#include "pkg/encryption/encryption.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <string>

#include "pkg/encryption/base64.h"

namespace encryption {

namespace {

constexpr size_t kIVSize = 16;

using Key = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

core::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return core::New(fmt::format("{}: {}", what, code != 0 ? buf : "unknown OpenSSL error"));
}

// The cipher, fetched once: a fetch by name at every initialisation looks it up again under
// the provider's locks.
const EVP_CIPHER* Cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return cipher;
}

// Each thread keeps the key derived from the last key text it was given and a cipher context
// set up with that key, so that a call derives nothing and allocates no context; a call with
// another key text replaces both. The copy of the key text and the key are wiped when replaced
// and when the thread ends.
class KeyCache {
 public:
  ~KeyCache() {
    Wipe();
    EVP_CIPHER_CTX_free(ctx_);
  }

  // The context, keyed for `key_text`; nullptr when OpenSSL fails.
  EVP_CIPHER_CTX* For(std::string_view key_text) {
    if (ctx_ != nullptr && keyed_ && key_text == text_) return ctx_;
    Wipe();
    if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr || Cipher() == nullptr) return nullptr;
    text_.assign(key_text);
    SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), key_.data());
    keyed_ = EVP_EncryptInit_ex(ctx_, Cipher(), nullptr, key_.data(), nullptr) == 1;
    return keyed_ ? ctx_ : nullptr;
  }

 private:
  void Wipe() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
    OPENSSL_cleanse(key_.data(), key_.size());
    keyed_ = false;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::string text_;
  Key key_{};
  bool keyed_ = false;
};

thread_local KeyCache key_cache;

// AES-256-CTR over `in` with the whole 16-byte IV as the initial big-endian counter block,
// under the key derived as SHA-256 of `key_text`.
core::Result<std::string> CTR(std::string_view key_text, const unsigned char* iv,
                              std::string_view in) {
  EVP_CIPHER_CTX* ctx = key_cache.For(key_text);
  if (ctx == nullptr) return OpenSSLError("failed to initialise AES-CTR");
  // Keeps the key, sets the IV and starts the counter afresh.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) {
    return OpenSSLError("failed to initialise AES-CTR");
  }
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                       reinterpret_cast<const unsigned char*>(in.data()),
                                       static_cast<int>(in.size())) != 1) {
    return OpenSSLError("failed to run AES-CTR");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    return OpenSSLError("failed to finish AES-CTR");
  }
  return out;
}

}  // namespace

core::Result<std::string> EncryptPassword(std::string_view plain, std::string_view key_text) {
  std::array<unsigned char, kIVSize> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return OpenSSLError("failed to read random bytes");
  }
  auto cipher = CTR(key_text, iv.data(), plain);
  if (!cipher.ok()) return cipher.error();
  std::string raw(reinterpret_cast<const char*>(iv.data()), iv.size());
  raw += *cipher;
  return EncodeBase64URL(raw);
}

core::Result<std::string> DecryptPassword(std::string_view encoded, std::string_view key_text) {
  auto raw = DecodeBase64URL(encoded);
  if (!raw.ok()) return raw.error();
  if (raw->size() < kIVSize) {
    return core::New(
        fmt::format("cryptoPassword too short. It decodes to {} bytes but the minimum length is 16",
                    raw->size()));
  }
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data());
  return CTR(key_text, iv, std::string_view(*raw).substr(kIVSize));
}

}  // namespace encryption
