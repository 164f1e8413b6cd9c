// The client of the task manager's REST API version 2, under <datacenter URL>/api/task_manager/v2.
//
//   auto v2 = tmc::NewRootLink(dc, http)->Get().v2->Get();
//   auto tasks = v2.consumers->Post(ctx, {.queues = {"q"}, .timeout = 30s, .qos = 1});
//   tasks->at(0).self->Start(ctx);
//
// Every link is resolved to its final path when the link set is built: a task's link is
// <api>/tasks/<id>, its heartbeats go to <api>/heartbeats and its activities to
// <api>/activities?taskId=<id>, whatever an id holds. The calls that hand out or claim (the
// long poll, a task start, an activity creation) are sent once; the others go through the
// HTTP client's retries.
#pragma once

#include <memory>

#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/clients/taskmanager/tmapiroot/root.h"
#include "pkg/http/httpc/client.h"
#include "pkg/urlx/url.h"

namespace tmc {

// The client request metrics of the module "task-manager"; `options.module` is overridden.
endpointmetrics::Metrics NewMetrics(endpointmetrics::Options options = {});

// The root link over the datacenter URL and the client that carries the registration's token.
// Sends nothing.
std::shared_ptr<const tmapiroot::RootLink> NewRootLink(const urlx::URL& base, httpc::Client http);

}  // namespace tmc
