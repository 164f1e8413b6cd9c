// Hands task `id` of a customer's tenant to a task manager's fake, as the cloud queues a
// tenant task; the task beats every `heartbeat_interval`.
//
//   daemonenv::EnqueueTask(env->cloud.tasks, 1, "zarn_velt_tenant_provision",
//                          daemonenv::ProvisionArgument(tenant.String(), "Customer A"));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/cloudfake/task_manager.h"

namespace daemonenv {

void EnqueueTask(cloudfake::TaskManager& tasks, int64_t id, const std::string& type,
                 const nlohmann::json& argument, const std::string& heartbeat_interval = "1s");

}  // namespace daemonenv
