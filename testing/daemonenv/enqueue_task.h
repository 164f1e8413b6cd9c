// Hands task `id` of a customer's tenant to a task manager's fake, as the cloud queues a
// tenant task with the heartbeat interval `heartbeat_interval`: the daemon beats three times in
// it, gives each call a quarter of it and abandons the task once beats have failed for all of
// it. Four seconds, not one: under the load of a whole test run on two cores, calls of a
// quarter second to the in-process task manager timed out and whole provisionings ended
// abandoned.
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
                 const nlohmann::json& argument, const std::string& heartbeat_interval = "4s");

}  // namespace daemonenv
