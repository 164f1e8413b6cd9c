// A context that takes its end, error and deadline from one context and its values from
// another.
#pragma once

#include "pkg/core/context.h"

namespace joinctx {

// Done, Err and Deadline of `base`; value lookups go to `values` only.
core::Context ValuesReplacing(const core::Context& base, const core::Context& values);

}  // namespace joinctx
