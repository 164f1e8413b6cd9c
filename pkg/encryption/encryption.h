// Encryption at rest of short secrets (client secrets): AES-256 in counter mode with a fresh
// random IV, the key derived as SHA-256 of a key text (once per thread and key text). The stored
// form is the padded URL-safe Base64 text of IV || ciphertext. There is no authentication tag: a
// wrong key decrypts to wrong bytes, not to an error.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace encryption {

// Encrypts `plain` with the key derived from `key_text`.
core::Result<std::string> EncryptPassword(std::string_view plain, std::string_view key_text);

// Decrypts the Base64 text made by EncryptPassword with the same key text.
core::Result<std::string> DecryptPassword(std::string_view encoded, std::string_view key_text);

}  // namespace encryption
