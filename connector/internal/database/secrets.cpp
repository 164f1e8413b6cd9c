/*
 * Converts a registration secret between its program form and its stored form. Encryption prepends
 * the column's prefix and marks the parameter secret. Decryption strips the prefix before
 * decrypting. A printable-text test on both sides lets a wrong key be detected, because the cipher
 * reports none.
 */
#include "connector/internal/database/secrets.h"

#include <fmt/format.h>

#include "pkg/encryption/encryption.h"
#include "pkg/strx/strx.h"

namespace database {

const core::Error kSecretKeyMismatch =
    core::New("stored secret cannot be decrypted with the configured key");

core::Result<Param> EncryptSecretParam(const SecretColumn& col,
                                       const std::optional<core::Secret>& secret,
                                       std::string_view key_text) {
  // An absent secret is stored as NULL and is never encrypted.
  if (!secret) return Param::Null();
  // Only printable text reads back: anything else would be taken for the sign of a wrong key.
  if (!strx::IsPrint(secret->Reveal())) {
    return core::New(
        fmt::format("failed to encrypt {}: secret is not printable text", col.human_name));
  }
  auto enc = encryption::EncryptPassword(secret->Reveal(), key_text);
  if (!enc.ok())
    return core::Wrap(enc.error(), fmt::format("failed to encrypt {}", col.human_name));
  // For the client column, for example, the stored text is "enc:v1:" followed by the encrypted
  // text.
  Param p = Param::Text(std::string(col.prefix) + *enc);
  p.secret = true;
  return p;
}

core::Result<std::optional<core::Secret>> DecryptSecretValue(const SecretColumn& col,
                                                             std::optional<std::string_view> stored,
                                                             std::string_view key_text) {
  // NULL and the empty text both read as absent, so an empty stored value never reaches the
  // decryptor.
  if (!stored || stored->empty()) return std::optional<core::Secret>();
  // A value without this column's prefix is returned unchanged, whatever the key.
  if (!stored->starts_with(col.prefix)) {
    return std::optional<core::Secret>(core::Secret(std::string(*stored)));
  }
  auto plain = encryption::DecryptPassword(stored->substr(col.prefix.size()), key_text);
  core::Error err = plain.error();
  // A decryption that succeeds but yields non-printable bytes becomes kSecretKeyMismatch. Callers
  // can still find it with core::Is through the wrap.
  if (!err && !strx::IsPrint(*plain)) err = kSecretKeyMismatch;
  if (err) return core::Wrap(err, fmt::format("failed to decrypt {}", col.human_name));
  return std::optional<core::Secret>(core::Secret(std::move(*plain)));
}

}  // namespace database
