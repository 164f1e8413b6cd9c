// Public-key pinning of the certificates a TLS server presents.
#pragma once

#include <string>

#include "pkg/core/error.h"

struct stack_st_X509;

namespace httpx {

// Every hash of `pubkey_sha256` ("+"-separated, SHA-256 of the DER public-key info in
// lower-case hex) must be the key of a certificate that the server presented and that is part
// of the chain verification built (`verified`): a certificate merely sent along proves nothing.
core::Error CheckPinnedKeys(const std::string& pubkey_sha256, stack_st_X509* presented,
                            stack_st_X509* verified);

}  // namespace httpx
