// The request-id middleware: every request gets an id (the client's "X-Request-ID" when it is
// short and printable, else a new one), which is set as the request's and the answer's
// "X-Request-ID" before the inner handler runs, and stored in the context for outbound clients
// (ctxreqid). Every log record of the request carries it, so a caller cannot make them long or
// put control characters in them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/http/server/handler.h"

namespace mwreqid {

// Makes an id of `length` bytes' worth of randomness.
using GenerateFunc = std::function<core::Result<std::string>(std::size_t length)>;

// `length` 0 means 10; a missing generator means NewUniqueID. A generator error leaves the
// request without id (no header, an empty id in the context).
server::Middleware NewMiddleware(std::size_t length = 0, GenerateFunc generate = nullptr);

// `n` bytes of the system's cryptographic random source in standard Base32 (RFC 4648, with
// "=" padding): 16 characters without padding for 10 bytes. An error of the random source is
// returned with the empty text.
core::Result<std::string> NewUniqueID(std::size_t n);

// Base32 of `bytes` (RFC 4648 alphabet, "=" padding).
std::string Base32(std::string_view bytes);

// The longest caller's id that is kept.
inline constexpr std::size_t kMaxClientIDLength = 128;

// Whether a caller's id is kept: 1 to kMaxClientIDLength characters, each visible ASCII (no
// space, control character or byte above 0x7e).
bool IsAcceptableID(std::string_view id);

}  // namespace mwreqid
