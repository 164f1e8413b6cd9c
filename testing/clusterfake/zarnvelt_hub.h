// NewZarnVeltHub: the cluster hub over a fake cluster's OpenStack hub and panel, for the units
// that take one. Its Prometheus client points at a closed port: the tests that use it never
// query metrics.
#pragma once

#include <memory>

#include "connector/internal/zarnvelt/hub.h"
#include "testing/clusterfake/hub_env.h"

namespace clusterfake {

std::shared_ptr<zarnvelt::Hub> NewZarnVeltHub(const HubEnv& env);

}  // namespace clusterfake
