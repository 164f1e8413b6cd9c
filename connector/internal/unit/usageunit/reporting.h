// createReporting: the management-service client of one usage run. Its requests are counted
// in request metrics of their own (module "zarnvelt-service"), its PUT bodies are gzipped,
// and every request carries a bearer token asked anew from the account server with the
// registration's client credentials.
#pragma once

#include <memory>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/registration.h"
#include "connector/service/client/zarn_velt_service.h"

namespace usageunit {

std::shared_ptr<const client::ZarnVeltServiceUsageReporting> createReporting(
    const httpcx::ClientBuilder& hcb, const logic::InfraInfo& info);

}  // namespace usageunit
