/*
 * Routes provisioning tasks by their type. A fixed table pairs each task type with the factory of
 * its handler's operation, and the queue's operation scans that table for the task's type. On a
 * match, a handler operation is built from the shared coordinator and run at once with the task's
 * context and activity factory. An unmatched type fails without calling any handler. Queues
 * exposes this dispatcher as the operation of the only queue.
 */
#include "connector/internal/unit/taskunit/dispatch.h"

#include <string_view>
#include <utility>

#include "connector/internal/unit/taskunit/deprovision/deprovision.h"
#include "connector/internal/unit/taskunit/disable/disable.h"
#include "connector/internal/unit/taskunit/enable/enable.h"
#include "connector/internal/unit/taskunit/harddelete/harddelete.h"
#include "connector/internal/unit/taskunit/provision/provision.h"
#include "connector/internal/unit/taskunit/recover/recover.h"
#include "connector/internal/unit/taskunit/redeployva/redeployva.h"
#include "connector/internal/unit/taskunit/softdelete/softdelete.h"
#include "connector/internal/unit/taskunit/updatequotas/updatequotas.h"
#include "connector/internal/zvcerr/zvcerr.h"

namespace taskunit {
namespace {

using NewOperationFunc = tasker::Operation (*)(std::shared_ptr<provisioning::Coordinator>);

// Entries are compared in order with ==, so a match must be exact, including case and whitespace.
// A type that is not listed here cannot be reached through the queue.
constexpr std::pair<std::string_view, NewOperationFunc> kHandlers[] = {
    {"zarn_velt_tenant_provision", &provision::NewOperation},
    {"zarn_velt_tenant_deprovision", &deprovision::NewOperation},
    {"zarn_velt_disable_customer", &disable::NewOperation},
    {"zarn_velt_enable_customer", &enable::NewOperation},
    {"zarn_velt_soft_delete_customer", &softdelete::NewOperation},
    {"zarn_velt_hard_delete_customer", &harddelete::NewOperation},
    {"zarn_velt_undelete_customer", &recover::NewOperation},
    {"zarn_velt_tenant_update_quotas", &updatequotas::NewOperation},
    {"zarn_velt_va_redeploy", &redeployva::NewOperation},
};

const zvcerr::ZarnVeltConnectorError kUnknownProvisioningTaskType("UnknownProvisioningTaskType");

}  // namespace

tasker::Operation NewProvisioningOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  return [coordinator = std::move(coordinator)](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>& activities)
             -> tasker::OperationResult {
    for (const auto& [type, make] : kHandlers) {
      // make(coordinator) returns a temporary operation, which is invoked immediately and then
      // dropped.
      if (task.data.type == type) return make(coordinator)(ctx, task, activities);
    }
    // The message carries the raw type, so an empty or mistyped type appears exactly as it was
    // sent.
    return {nullptr, zvcerr::ZarnVeltConnectorError::Wrap(
                         kUnknownProvisioningTaskType,
                         core::New("unknown provisioning task type: " + task.data.type))};
  };
}

std::vector<QueueConfig> Queues(std::shared_ptr<provisioning::Coordinator> coordinator) {
  return {{kProvisioningQueue, NewProvisioningOperation(std::move(coordinator))}};
}

}  // namespace taskunit
