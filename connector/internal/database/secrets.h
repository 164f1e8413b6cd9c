// The two encrypted secret columns of the registrations table. In the program they are
// optional core::Secret values (plain, never printed); in the table the prefix followed by the
// encrypted form, or NULL. A stored text without the prefix (written before encryption existed)
// reads as it stands.
//
// The cipher (AES-CTR) has no authentication tag: another key decrypts to other bytes without
// an error. A secret is printable text, and the bytes a wrong key yields almost never are, so a
// decrypted value that is not printable text is taken as the sign of a wrong key. An empty
// secret decrypts to the empty text under any key and cannot tell keys apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connector/internal/database/param.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace database {

// The key texts of the two columns (configuration settings with built-in defaults).
struct SecretKeys {
  core::Secret client_secret;
  core::Secret oidc_client_secret;
};

// "stored secret cannot be decrypted with the configured key": a stored secret decrypted with
// the configured key is not printable text, so the key is not the one it was written with.
extern const core::Error kSecretKeyMismatch;

struct SecretColumn {
  std::string_view type_name;    // "ClientSecret"
  std::string_view human_name;   // "client secret"
  std::string_view prefix;       // "enc:v1:"
  std::string_view column_name;  // "client_secret"
};

inline constexpr SecretColumn kClientSecretColumn{"ClientSecret", "client secret",
                                                  "enc:v1:", "client_secret"};
inline constexpr SecretColumn kOIDCClientSecretColumn{"OIDCClientSecret", "oidc client secret",
                                                      "oidc:enc:v1:", "oidc_client_secret"};

// The stored form of `secret`: NULL when absent, else prefix + encrypted text, as a masked
// parameter. Fails with "failed to encrypt <human name>: <cause>", also for a secret that is
// not printable text (it could not be read back).
core::Result<Param> EncryptSecretParam(const SecretColumn& col,
                                       const std::optional<core::Secret>& secret,
                                       std::string_view key_text);

// Reads a stored value: NULL and '' are absent; a text without the prefix is the secret as
// stored; otherwise it is decrypted ("failed to decrypt <human name>: <cause>", the cause
// kSecretKeyMismatch when the result is not printable text).
core::Result<std::optional<core::Secret>> DecryptSecretValue(const SecretColumn& col,
                                                             std::optional<std::string_view> stored,
                                                             std::string_view key_text);

struct ClientSecret {
  std::optional<core::Secret> value;
  friend bool operator==(const ClientSecret&, const ClientSecret&) = default;
};

struct OIDCClientSecret {
  std::optional<core::Secret> value;
  friend bool operator==(const OIDCClientSecret&, const OIDCClientSecret&) = default;
};

}  // namespace database
