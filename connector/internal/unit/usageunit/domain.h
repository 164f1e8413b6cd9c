// Domain: what the usage job of an agent unit takes from its unit. A plain record: the unit
// fills it once and the job keeps it for as long as it lives, so everything it points at is
// held, not borrowed. The fields are in the order the unit creates what they hold, so they are
// released in the reverse order.
#pragma once

#include <memory>

#include "connector/internal/cloud/hub.h"
#include "connector/internal/database/database.h"
#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/unitenv/env.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/clocking/clock.h"
#include "pkg/scribe/reason_counter.h"

namespace usageunit {

struct Domain {
  // The unit environment: configuration, error domain, build identity, metrics registrar.
  std::shared_ptr<const unitenv::Env> env;
  // The process's client builder; its clock also paces the job.
  httpcx::ClientBuilder hcb{clocking::Real()};
  // Kept with the unit's other services; the usage runs reach the cloud through their own
  // clients.
  std::shared_ptr<cloud::Hub> cloud_hub;
  // The unit's cluster hub.
  std::shared_ptr<zarnvelt::Hub> zv_hub;
  // The registration's infrastructure record.
  logic::InfraInfo infra_info;
  std::shared_ptr<database::Database> db;
  // Counts the runs that sent no report (NewSkippedReports); nullptr: not counted.
  std::shared_ptr<scribe::ReasonCounter> skipped_reports{};
};

// The counter of usage runs that sent no report because a measurement failed:
//   usage_reports_skipped_total{reason="measurement_failed"}
// Such a run is logged as failed; the next interval measures again.
std::shared_ptr<scribe::ReasonCounter> NewSkippedReports();

}  // namespace usageunit
