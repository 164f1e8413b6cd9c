/*
 * Runs one usage collection and report for a registration. It lists the registration's tenants
 * that have a cluster project and opens a cluster login scoped to the appliance project. It then
 * collects usage from compute, block storage, network, S3 and Prometheus, and sends the report.
 * When measurements fail, the run either leaves the failing tenants out and reports the rest, or
 * sends nothing and counts the skip under measurement_failed.
 */
#include "connector/internal/unit/usageunit/collect_and_report.h"

#include <fmt/format.h>

#include "connector/internal/database/repository/tenants.h"
#include "connector/internal/unit/usageunit/reporting.h"
#include "connector/internal/unit/usageunit/s3_usage_adapter.h"
#include "pkg/logcore/context.h"
#include "usage/model/complete.h"

namespace usageunit {

// Lists inside one transaction. The callback stops the listing at its first error, and that error
// becomes the transaction's result, so the caller gets an error instead of a partial list.
core::Result<std::vector<model::Project>> registrationProjects(const core::Context& ctx,
                                                               database::Database& db,
                                                               int64_t registration_id) {
  std::vector<model::Project> out;
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    core::Error failed;
    repository::Tenants().ListByRegistrationID(
        ctx, ex, registration_id, [&](const database::Tenant& t, const core::Error& e) {
          if (e) {
            failed = e;
            return false;
          }
          // An empty project id is no project: metering it would filter on nothing.
          if (t.kpx_project_id && !t.kpx_project_id->empty()) {
            out.push_back({.project_id = *t.kpx_project_id, .tenant_id = t.uuid.String()});
          }
          return true;
        });
    if (failed) return core::Wrap(failed, "failed to list tenants by registration ID");
    return core::Error();
  });
  if (err) return err;
  return out;
}

// Compute, block storage and network come from the scoped hub, so their calls run under the
// appliance-project login. S3 usage is read from the panel through an adapter.
usage::Config newCollectorConfig(
    std::shared_ptr<const client::ZarnVeltServiceUsageReporting> reporting,
    const openstack::Hub& scoped, const prometheus::API& prometheus, const webcp::API& panel) {
  return usage::Config{.reporting = std::move(reporting),
                       .compute = scoped.Nova(),
                       .block_storage = scoped.Cinder(),
                       .network = scoped.Neutron(),
                       .s3 = std::make_shared<s3UsageAdapter>(panel),
                       .prometheus = prometheus};
}

// A counter with the single reason measurement_failed. collectAndReportUsage adds to it each time
// a run sends nothing.
std::shared_ptr<scribe::ReasonCounter> NewSkippedReports() {
  return std::make_shared<scribe::ReasonCounter>(
      "usage_reports_skipped_total", "Usage runs that sent no report because a measurement failed.",
      std::vector<std::string>{"measurement_failed"});
}

core::Error collectAndReportUsage(const core::Context& ctx, const Domain& d) {
  auto log = logcore::FromContext(ctx);
  log.Info("starting usage collection job");
  const logic::InfraInfo& info = d.infra_info;
  auto projects = registrationProjects(ctx, *d.db, info.id);
  if (!projects.ok()) return core::Wrap(projects.error(), "failed to retrieve projects");
  auto reporting = createReporting(d.hcb, info);
  const std::shared_ptr<zarnvelt::Hub>& hub = d.zv_hub;
  sdi::Scope scope;
  // The login is scoped to the appliance project, not a tenant's project. If scoping fails, its
  // error becomes the run's error and nothing is collected.
  scope.project_id = info.va_project_id;
  return openstack::WithScoped(
      ctx, *hub->Openstack(), scope,
      [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) -> core::Error {
        auto usage =
            usage::New(newCollectorConfig(reporting, *scoped, hub->Prometheus(), hub->WebCP()));
        model::CollectionResult result = usage->Collect(
            ctx,
            {.partner_id = info.partner_id, .domain_id = info.domain_id, .projects = *projects});
        // The registration type decides, in LeaveOutIncomplete, whether leaving tenants out is
        // enough.
        const bool primary = info.type == logic::RegistrationType::kPrimary;
        // A failed measurement is never billed as 0. A tenant's failure leaves that tenant out
        // and the others are reported; when the partner's share would need what failed (or a
        // cluster measurement failed), the run sends nothing, and the next interval measures
        // again.
        if (core::Error err = model::CheckComplete(result)) {
          // False means the failure cannot be confined to tenants, so no report goes. The skip
          // counter is optional in the domain.
          if (!model::LeaveOutIncomplete(result, primary)) {
            if (d.skipped_reports) d.skipped_reports->Add("measurement_failed");
            return core::Wrap(err, "no usage report sent");
          }
          // Each tenant removed from the result is logged with its failed measurements joined by
          // commas, for example "servers".
          for (const model::Usage& u : result.left_out) {
            log.Warn(
                "tenant left out of the usage report: a measurement failed",
                {logcore::Str("tenant-id", u.tenant_id), logcore::Str("project-id", u.project_id),
                 logcore::Str("failed",
                              fmt::format("{}", fmt::join(model::FailedMeasurements(u), ", ")))});
          }
        }
        // Reached only when every measurement succeeded or the incomplete tenants were left out.
        // The registration type is passed to the report as well.
        if (core::Error err =
                usage->Report(ctx, info.rmx_infra_id, info.partner_id, primary, result)) {
          return core::Wrap(err, "failed to report usage");
        }
        log.Info("usage collected and reported",
                 {logcore::Int("total-vms", result.summary.total_vms)});
        return core::Error();
      });
}

}  // namespace usageunit
