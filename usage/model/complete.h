// Whether a collection measured everything: a report built from a result with a failed
// measurement would bill it as 0 (and count the tenant's VMs as the partner's).
#pragma once

#include "pkg/core/error.h"
#include "usage/model/model.h"

namespace model {

// None when every measurement of `result` was taken; otherwise "usage measurements failed: "
// and the list of those that were not ("cluster sockets", "project p-1 servers", ...).
core::Error CheckComplete(const CollectionResult& result);

}  // namespace model
