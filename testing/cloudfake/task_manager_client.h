// The task manager's fake with a client over it, for the tests of task processing:
//
//   cloudfake::TaskManagerClient c;          // fake server, fake task manager, link set
//   c.tm.Enqueue({.id = 7});
//   auto tasks = c.v2.consumers->Post(ctx, {.queues = {"q"}, .timeout = 1s, .qos = 1});
//
// The client sends the registration's token ("token-root") and, inside an impersonation made
// from `getter`, the tenant's ("token-tenant-<id>"); its retry layer is on when asked, with
// delays of a millisecond.
#pragma once

#include <string>

#include "pkg/clients/taskmanager/tmapiroot/root.h"
#include "pkg/http/httpc/client.h"
#include "pkg/token/getter.h"
#include "testing/cloudfake/task_manager.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

struct TaskManagerClientOptions {
  TaskManager::Options tm;
  bool retries = false;
  // Workers and connections of the fake server (many open polls at once).
  std::size_t server_workers = 64;
};

class TaskManagerClient {
 public:
  explicit TaskManagerClient(TaskManagerClientOptions options = {});

  // The token a scope's getter gives.
  static std::string TokenFor(const token::Scope& scope);
  static token::ScopingGetter Getter();

  httpfake::Server server;
  TaskManager tm;
  httpc::Client http;
  tmapiroot::V2 v2;
};

}  // namespace cloudfake
