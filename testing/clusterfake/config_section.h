// The daemon's zarn_velt_cluster section for a fake cluster, for tests that build the
// configuration record themselves instead of writing YAML.
#pragma once

#include "connector/internal/config/config.h"
#include "testing/clusterfake/cluster.h"

namespace clusterfake {

config::ZarnVeltClusterConfig ConfigSection(const ClusterConfig& c);

}  // namespace clusterfake
