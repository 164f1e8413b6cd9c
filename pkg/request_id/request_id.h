// The request id of the control API's plain-text log lines, carried in a context.
#pragma once

#include <optional>
#include <string>

#include "pkg/core/context.h"

namespace request_id {

// `ctx` holding a new random UUID (version 4, canonical text) as its request id.
core::Context ContextWithNewRequestID(const core::Context& ctx);

// `ctx` holding `id` as its request id.
core::Context ContextWithRequestID(const core::Context& ctx, std::string id);

// The request id that `ctx` holds, if any.
std::optional<std::string> FromContext(const core::Context& ctx);

}  // namespace request_id
