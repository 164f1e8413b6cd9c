// Whole-body GET requests of build discovery: listings, installers documents and version
// files are read into memory, each up to a cap of its kind.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/client.h"

namespace download {

// The most bytes of a directory listing that are read.
inline constexpr size_t kMaxListingBytes = 8 << 20;

// GET `url` without extra headers; the body of a 200 answer, read whole when it holds at most
// `limit` bytes. The response body is always closed. Errors:
//   "failed to create request for %s: %w"   the URL does not parse as an absolute URL
//   "failed to download %s: %w"             transport error (the context's end among them)
//   "failed to download %s: status %d (%s)" any status but 200, with its reason phrase
//   "failed to read %s response body: %w"   read error or a body over the cap
core::Result<std::string> HttpGet(const core::Context& ctx, const httpc::Client& client,
                                  const std::string& url, size_t limit);

// As HttpGet, but the URL of a transport error is quoted: "failed to download %q: %w".
core::Result<std::string> HttpGetDocument(const core::Context& ctx, const httpc::Client& client,
                                          const std::string& url, size_t limit);

// True when `err` is, or wraps, the cancellation or the deadline error of a context.
bool IsContextError(const core::Error& err);

}  // namespace download
