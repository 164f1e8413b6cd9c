// The root password of the appliance as the system's password file stores it: a SHA-512
// crypt(3) hash, so the first-boot data never carries the password itself.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace appliance_config {

// The SHA-512 crypt hash of `password` with a fresh salt and the default 5000 rounds:
// "$6$", the 16-character salt, "$" and the 86-character hash. The hash is checked against the
// password before it is returned.
core::Result<core::Secret> GenerateShadowPasswordSha512(const core::Secret& password);

// `length` characters of the standard Base64 text (A-Z, a-z, 0-9, "+", "/") of as many bytes
// from the cryptographic random source. `length` is at most 64.
core::Result<std::string> generateSalt(size_t length);

}  // namespace appliance_config
