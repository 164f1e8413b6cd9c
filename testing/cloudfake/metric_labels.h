// The label values of the HTTP client metrics a test made requests under.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/http/httpmetrics/metrics.h"

namespace cloudfake {

// For each series of http_requests_total: its labels by name.
std::vector<std::map<std::string, std::string>> RequestSeries(const httpmetrics::Metrics& m);

}  // namespace cloudfake
