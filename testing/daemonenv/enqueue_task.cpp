/*
 * Builds a queued task for the fixed tenant id "customer-tenant", with the argument serialized as
 * JSON text, and hands it to the task manager.
 */
#include "testing/daemonenv/enqueue_task.h"

namespace daemonenv {

void EnqueueTask(cloudfake::TaskManager& tasks, int64_t id, const std::string& type,
                 const nlohmann::json& argument, const std::string& heartbeat_interval) {
  cloudfake::TaskManager::QueuedTask task;
  task.id = id;
  task.type = type;
  task.tenant_id = "customer-tenant";
  task.heartbeat_interval = heartbeat_interval;
  task.argument = argument.dump();
  tasks.Enqueue(task);
}

}  // namespace daemonenv
