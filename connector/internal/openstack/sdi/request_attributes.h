// The HTTP metrics attributes of the requests of one attempt travel in its context: the
// runner sets the endpoint to the operation's name, the metrics layer reads it back.
#pragma once

#include "pkg/core/context.h"
#include "pkg/http/httpmetrics/metrics.h"

namespace sdi {

core::Context WithRequestAttributes(const core::Context& ctx, httpmetrics::RequestAttributes attrs);
// The attributes of the requests of operation `name`: endpoint = name, the rest empty.
httpmetrics::RequestAttributes OperationAttributes(std::string name);

// Empty attributes when the context carries none.
httpmetrics::RequestAttributes RequestAttributesFrom(const core::Context& ctx);

}  // namespace sdi
