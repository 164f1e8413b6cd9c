// The lookup of a grace context stored in a context. Nothing stores one today, so Get returns
// its argument; the lookup is kept so that callers need not change when one is stored.
#pragma once

#include "pkg/core/context.h"

namespace gracectx {

// The grace context stored in `ctx`, or `ctx` itself.
core::Context Current(const core::Context& ctx);

// `ctx` when it stores no grace context; otherwise a context that ends with the grace context
// and sees the values of `ctx`.
core::Context Get(const core::Context& ctx);

}  // namespace gracectx
