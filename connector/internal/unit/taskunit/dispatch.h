// The queues of the task unit and the operation of the provisioning queue, which hands each
// task to the handler of its type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace taskunit {

// The one queue the unit serves.
inline constexpr char kProvisioningQueue[] = "zarn_velt_tenant_provisioning";

struct QueueConfig {
  std::string name;
  tasker::Operation operation;
};

// Dispatches on the task type, exactly and case-sensitively, to a new operation of the type's
// handler; any other type (an empty one too) fails with "UnknownProvisioningTaskType".
tasker::Operation NewProvisioningOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

// The unit's queues: the provisioning queue alone.
std::vector<QueueConfig> Queues(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace taskunit
