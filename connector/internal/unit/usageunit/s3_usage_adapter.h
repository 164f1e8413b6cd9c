// s3UsageAdapter: the S3 usage of a project as the cluster panel reports it.
#pragma once

#include <memory>

#include "connector/internal/webcp/links.h"
#include "usage/model/model.h"

namespace usageunit {

class s3UsageAdapter final : public model::S3UsageProvider {
 public:
  explicit s3UsageAdapter(webcp::API api) : api_(std::move(api)) {}
  // GET domains/<domain>/projects/<project>/s3/usage: the sum of the entries' "SizeCurr" (0
  // for none). A project the panel has no object storage for (its usage and its S3 state both
  // answered 404) stores nothing: 0. Any other panel failure is returned unchanged.
  core::Result<int64_t> S3UsageBytes(const core::Context& ctx, const std::string& domain_id,
                                     const std::string& project_id) const override;

 private:
  webcp::API api_;
};

}  // namespace usageunit
