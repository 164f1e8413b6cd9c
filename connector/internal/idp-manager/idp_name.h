// Generated identity-provider names: "korvane-idp-" and 20 lower-case hexadecimal digits from
// the cryptographic random source.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace idpmanager {

// Fills `n` bytes at `out`; false when the source fails.
using RandomSource = std::function<bool(unsigned char* out, size_t n)>;

// OpenSSL's cryptographic random source.
bool CryptoRandom(unsigned char* out, size_t n);

// A fresh name. When the source fails, the warning "Failed to generate random IDP name" (field
// "error") goes to the context's logger and the source's error is returned.
core::Result<std::string> generateIdpName(const core::Context& ctx,
                                          const RandomSource& random = CryptoRandom);

}  // namespace idpmanager
