// Object storage (S3) of a tenant project and its quota, through the panel.
#pragma once

#include <cstdint>
#include <string>

#include "connector/internal/webcp/links.h"
#include "pkg/core/context.h"

namespace webcpx {

// Storage 0 turns object storage off (quota removed, then disabled); -1 turns it on without
// a quota; a positive value turns it on with that quota in GiB. A cluster without object
// storage (404) is logged as a warning and is not an error.
core::Error ConfigureObjectStorage(const core::Context& ctx, const webcp::API& panel,
                                   const std::string& domain_id, const std::string& project_id,
                                   int64_t storage_gb);

}  // namespace webcpx
