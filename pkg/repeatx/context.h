// A repeater bound to a context.
#pragma once

#include "pkg/core/context.h"
#include "pkg/repeatx/repeat.h"

namespace repeatx {

// A repeater whose every operation is bound to `ctx`: no operation runs once the context has
// ended, and a retried call interrupted by the context's end reports the last real failure
// rather than the cancellation whenever an earlier failure exists.
Repeater WithContext(const core::Context& ctx);

}  // namespace repeatx
