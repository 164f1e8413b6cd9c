#include "connector/internal/unit/usageunit/s3_usage_adapter.h"

#include <limits>

namespace usageunit {

core::Result<int64_t> s3UsageAdapter::S3UsageBytes(const core::Context& ctx,
                                                   const std::string& domain_id,
                                                   const std::string& project_id) const {
  auto usage = api_.Domains().Domain(domain_id).Project(project_id).S3().Usage().Get(ctx);
  if (!usage.ok()) return usage.error();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t sum = 0;
  for (const webcp::S3UsageEntry& e : usage->data.data) {
    // A negative size is no usage; a sum beyond 64 bits stays at the largest count.
    if (e.space_stat.size_curr <= 0) continue;
    sum = e.space_stat.size_curr > kMax - sum ? kMax : sum + e.space_stat.size_curr;
  }
  return sum;
}

}  // namespace usageunit
