// Whether a collection measured everything: a report built from a result with a failed
// measurement would bill it as 0 (and count the tenant's VMs as the partner's).
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "usage/model/model.h"

namespace model {

// None when every measurement of `result` was taken; otherwise "usage measurements failed: "
// and the list of those that were not ("cluster sockets", "project p-1 servers", ...).
core::Error CheckComplete(const CollectionResult& result);

// The measurements of `u` that failed: "servers", "volumes", "S3 usage", "floating IPs",
// "VPN connections".
std::vector<std::string> FailedMeasurements(const Usage& u);

// Moves every project with a failed measurement from result.projects to result.left_out, so
// that the report carries the other tenants and no invented value: only when every cluster
// measurement was taken and, for a primary registration (whose partner share is the cluster
// less what the tenants use), each such project's VMs were counted and its volumes and S3
// usage measured. Otherwise returns false and leaves `result` as it was.
bool LeaveOutIncomplete(CollectionResult& result, bool is_primary);

}  // namespace model
