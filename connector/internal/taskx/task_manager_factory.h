// The task manager's link set of a registration, as its cloud hub builds it.
#pragma once

#include "connector/internal/cloud/hub.h"

namespace taskx {

// Gives the hub the version-2 links (tmapiroot::V2) of the task manager at the datacenter URL,
// over the hub's authorized client; sends nothing.
cloud::TaskManagerFactory NewTaskManagerFactory();

}  // namespace taskx
