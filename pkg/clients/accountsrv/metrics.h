// The endpoint metrics of the account-server client.
#pragma once

#include <functional>
#include <vector>

#include "pkg/clients/endpointmetrics/endpointmetrics.h"

namespace accountsrv {

using MetricsOption = std::function<void(endpointmetrics::Options&)>;

// Module "account-server", then the options in order (so a module given there wins).
endpointmetrics::Metrics NewMetrics(const std::vector<MetricsOption>& options = {});

}  // namespace accountsrv
