/*
 * Brings a panel project's S3 in line with a storage size: reads the current state, then disables
 * S3, enables it, or sets or drops its quota as needed. A cluster without S3 is only logged as a
 * warning.
 */
#include "connector/internal/provisioning/webcpx/object_storage.h"

#include "pkg/logcore/context.h"

namespace webcpx {
namespace {

constexpr const char* kNoS3 =
    "S3 not available on the cluster, skipping object storage configuration";

}  // namespace

core::Error ConfigureObjectStorage(const core::Context& ctx, const webcp::API& panel,
                                   const std::string& domain_id, const std::string& project_id,
                                   int64_t storage_gb) {
  const logcore::Logger log = logcore::FromContext(ctx);
  const webcp::S3Link s3 = panel.Domains().Domain(domain_id).Project(project_id).S3();
  auto state = s3.Get(ctx);
  if (!state.ok()) return core::Wrap(state.error(), "failed to get S3 config");
  // An empty value from Get means the cluster has no S3, so the call ends with success.
  if (!state->has_value()) {
    log.Warn(kNoS3);
    return {};
  }
  const bool enabled = (*state)->data.enabled;
  // Zero turns S3 off: the quota is removed first, then S3 itself. If S3 is already off, no call
  // is made.
  if (storage_gb == 0) {
    if (!enabled) return {};
    if (core::Error err = s3.Quotas().Delete(ctx)) {
      return core::Wrap(err, "failed to delete S3 quota");
    }
    return core::Wrap(s3.Delete(ctx), "failed to disable S3");
  }
  if (!enabled) {
    auto on = s3.Post(ctx);
    if (!on.ok()) return core::Wrap(on.error(), "failed to enable S3");
    if (!on->has_value()) {
      log.Warn(kNoS3);
      return {};
    }
  }
  // Only reached with S3 on. A negative size, such as -1, removes any quota so S3 has none.
  if (storage_gb < 0) {
    return core::Wrap(s3.Quotas().Delete(ctx), "failed to delete S3 quota");
  }
  // A positive size is sent as its decimal text, so 50 becomes "50".
  return core::Wrap(s3.Quotas().Post(ctx, std::to_string(storage_gb)).error(),
                    "failed to set S3 quota");
}

}  // namespace webcpx
