#include "connector/internal/unit/usageunit/s3_usage_adapter.h"

#include "pkg/http/httperr/httperr.h"
#include "usage/model/sat.h"

namespace usageunit {

core::Result<int64_t> s3UsageAdapter::S3UsageBytes(const core::Context& ctx,
                                                   const std::string& domain_id,
                                                   const std::string& project_id) const {
  const webcp::S3Link s3 = api_.Domains().Domain(domain_id).Project(project_id).S3();
  auto usage = s3.Usage().Get(ctx);
  if (!usage.ok()) {
    // On a cluster without object storage (or a project it was never enabled for) there is no
    // usage to read: the project stores nothing. Taken for a failed measurement, it would stop
    // every report of the registration for good. The project's S3 state confirms it, so that a
    // usage route that is missing for another reason still fails the measurement.
    if (httperr::IsNotFound(usage.error())) {
      auto state = s3.Get(ctx);
      if (state.ok() && !state->has_value()) return int64_t{0};
    }
    return usage.error();
  }
  int64_t sum = 0;
  for (const webcp::S3UsageEntry& e : usage->data.data) {
    // A negative size is no measurement: billed as 0 it would lower the sum. A sum beyond 64
    // bits stays at the largest count.
    if (e.space_stat.size_curr < 0) {
      return core::New("S3 usage of a negative size: " + std::to_string(e.space_stat.size_curr));
    }
    sum = model::AddSat(sum, e.space_stat.size_curr);
  }
  return sum;
}

}  // namespace usageunit
