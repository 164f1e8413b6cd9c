// The request id carried in a context.
#pragma once

#include <string>

#include "pkg/core/context.h"

namespace ctxreqid {

// `ctx` carrying the request id `id`.
core::Context NewContext(const core::Context& ctx, std::string id);

// The request id stored in `ctx`, or "".
std::string FromContext(const core::Context& ctx);

}  // namespace ctxreqid
