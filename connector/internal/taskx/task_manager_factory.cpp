/*
 * Gives the hub a function that returns the task manager's version-2 links in a std::any.
 */
#include "connector/internal/taskx/task_manager_factory.h"

#include "pkg/clients/taskmanager/tmc/client.h"

namespace taskx {

cloud::TaskManagerFactory NewTaskManagerFactory() {
  return [](const urlx::URL& dc, const httpc::Client& http) -> std::any {
    return tmc::NewRootLink(dc, http)->Get().v2->Get();
  };
}

}  // namespace taskx
