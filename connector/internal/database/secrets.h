// The two encrypted secret columns of the registrations table. In the program they are
// optional core::Secret values (plain, never printed); in the table the prefix followed by the
// encrypted form, or NULL. A stored text without the prefix (written before encryption existed)
// reads as it stands.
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

struct SecretColumn {
  std::string_view type_name;   // "ClientSecret"
  std::string_view human_name;  // "client secret"
  std::string_view prefix;      // "enc:v1:"
};

inline constexpr SecretColumn kClientSecretColumn{"ClientSecret", "client secret", "enc:v1:"};
inline constexpr SecretColumn kOIDCClientSecretColumn{"OIDCClientSecret", "oidc client secret",
                                                      "oidc:enc:v1:"};

// The stored form of `secret`: NULL when absent, else prefix + encrypted text, as a masked
// parameter. Fails with "failed to encrypt <human name>: <cause>".
core::Result<Param> EncryptSecretParam(const SecretColumn& col,
                                       const std::optional<core::Secret>& secret,
                                       std::string_view key_text);

// Reads a stored value: NULL and '' are absent; a text without the prefix is the secret as
// stored; otherwise it is decrypted ("failed to decrypt <human name>: <cause>").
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
