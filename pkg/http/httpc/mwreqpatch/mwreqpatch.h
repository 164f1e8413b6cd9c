// The header-patch middleware: a fixed list of request patches applied in order before the
// request goes on. A patch never changes the request it is given; it returns a changed copy.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/http/httpc/middleware.h"

namespace mwreqpatch {

using PatchFunc = std::function<core::Result<httpc::Request>(const httpc::Request&)>;

httpc::MiddlewareFunc New(std::vector<PatchFunc> patches);

// Puts `text` in front of the request's User-Agent (or sets it when there is none).
PatchFunc UserAgent(std::string text);

// Routes a request that names a target agent (X-Zet-TargetAgent) through the agent-direct path
// prefix.
PatchFunc AgentDirect();

}  // namespace mwreqpatch
