// The frame every tenant task handler shares: decode, check, log, call the coordinator, and
// report a failure under the handler's code of the connector's error domain.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/provisioning/coordinator.h"
#include "connector/internal/unit/taskunit/handler/argument.h"
#include "pkg/logcore/logger.h"
#include "pkg/tasker/consumer.h"

namespace handler {

// A handler's outcome: no result, and its failure as the domain error of `code`
// ("ZarnVeltConnector") wrapped around it.
tasker::OperationResult Outcome(const std::string& code, const core::Error& err);

// "tenant uuid is required": the task names no tenant.
extern const char kTenantUUIDRequired[];

// The checks of the tasks that deploy an appliance, in this order: a tenant UUID
// (kTenantUUIDRequired) and the credential of the appliance's registration token
// ("registration_token_credential_id is required").
core::Error CheckApplianceTask(const TenantArg& tenant, const std::string& credential_id);

// The context's logger with the field "tenant": {"uuid", "name"}.
logcore::Logger TenantLogger(const core::Context& ctx, const TenantArg& tenant);

// A task that names only its tenant and calls one coordinator operation with its UUID.
struct TenantTask {
  const char* code;            // the error code of a failure, "TenantDisableError"
  const char* decode_failure;  // "failed to unmarshal disable task argument"
  const char* start;           // logged before the call
  const char* end;             // logged after a success
  const char* failure;         // wraps the coordinator's error
  // Whether the tenant is logged as "tenant": {"uuid"} rather than "tenant-uuid".
  bool tenant_object;
  core::Error (provisioning::Coordinator::*call)(const core::Context&, const uuidx::UUID&);
};

// The operation of such a task. A missing or nil tenant UUID fails before the coordinator is
// called: no operation on the cluster is done for no tenant, so no success is reported for one.
tasker::Operation NewTenantOperation(const TenantTask& tenant_task,
                                     std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace handler
