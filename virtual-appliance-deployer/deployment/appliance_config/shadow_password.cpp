#include "virtual-appliance-deployer/deployment/appliance_config/shadow_password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace appliance_config {

namespace {

constexpr size_t kSaltLength = 16;
constexpr size_t kMaxSaltLength = 64;

core::Error RandomError() {
  const unsigned long code = ERR_get_error();
  std::array<char, 256> buf{};
  if (code != 0) ERR_error_string_n(code, buf.data(), buf.size());
  ERR_clear_error();
  return core::New(code != 0 ? std::string(buf.data()) : std::string("unknown OpenSSL error"));
}

// crypt_r's state holds copies of the password and is about 32 KiB: it lives on the heap and is
// wiped before it is freed.
struct CryptState {
  CryptState() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof *data); }
  ~CryptState() { OPENSSL_cleanse(data.get(), sizeof *data); }
  CryptState(const CryptState&) = delete;
  CryptState& operator=(const CryptState&) = delete;
  std::unique_ptr<crypt_data> data;
};

// crypt_r with `setting`; a failure is NULL or a text starting with "*" (libxcrypt's failure
// tokens), with errno telling why.
core::Result<core::Secret> Crypt(const core::Secret& password, const std::string& setting) {
  CryptState state;
  errno = 0;
  const char* out = crypt_r(password.Reveal().c_str(), setting.c_str(), state.data.get());
  if (out == nullptr || out[0] == '*') {
    const int e = errno != 0 ? errno : EINVAL;
    return core::New(std::strerror(e));
  }
  return core::Secret(std::string(out));
}

}  // namespace

core::Result<std::string> generateSalt(size_t length) {
  if (length > kMaxSaltLength) throw std::logic_error("salt longer than 64 characters asked for");
  std::array<unsigned char, kMaxSaltLength> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(length)) != 1) {
    return core::Wrap(RandomError(), "failed to generate random data");
  }
  // Standard Base64 with padding: 4 characters for every 3 bytes, plus the terminator.
  std::array<unsigned char, (kMaxSaltLength + 2) / 3 * 4 + 1> text{};
  const int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(length));
  OPENSSL_cleanse(raw.data(), raw.size());
  return std::string(reinterpret_cast<const char*>(text.data()),
                     std::min(length, static_cast<size_t>(n)));
}

core::Result<core::Secret> GenerateShadowPasswordSha512(const core::Secret& password) {
  auto salt = generateSalt(kSaltLength);
  if (!salt.ok()) return core::Wrap(salt.error(), "failed to generate salt");
  auto hashed = Crypt(password, "$6$" + *salt);
  if (!hashed.ok()) return core::Wrap(hashed.error(), "failed to perform the SHA-512 algorithm");
  // The hash is its own setting: hashing the password again with it must give it back.
  auto again = Crypt(password, hashed->Reveal());
  if (!again.ok()) return core::Wrap(again.error(), "failed to verify the hashed password");
  if (!(*again == *hashed)) {
    return core::Wrap(core::New("hash mismatch"), "failed to verify the hashed password");
  }
  return hashed;
}

}  // namespace appliance_config
