// What agent control reads for one agent unit: the connector's configuration row and the
// registration's infrastructure record built from it.
#pragma once

#include "connector/internal/database/database.h"
#include "connector/internal/logic/registration.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace agentctlunit {

// The registration's infrastructure record: its own fields and those of the configuration row,
// a snapshot for the life of one unit.
logic::InfraInfo buildInfraInfo(const logic::Registration& reg,
                                const database::ZarnVeltConfiguration& cfg);

// The configuration row, read in a transaction of its own; database::kConfigurationNotFound
// when there is none yet (or its domain id is still empty).
core::Result<database::ZarnVeltConfiguration> fetchZarnVeltConfig(const core::Context& ctx,
                                                                  database::Database& db);

}  // namespace agentctlunit
