// Tenant headers of the cloud's API gateway: taken from the request's context unless the
// caller set them.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/http/httpc/mwreqpatch/mwreqpatch.h"

namespace apigwhdr {

// The tenant id and locator carried by a context (empty when absent).
std::string GetTenantID(const core::Context& ctx);
std::string GetTenantLocator(const core::Context& ctx);
core::Context WithTenantID(const core::Context& ctx, std::string id);
core::Context WithTenantLocator(const core::Context& ctx, std::string locator);

// Sets the header on `req`; an empty value deletes it.
void SetTenantID(httpc::Request& req, const std::string& value);
void SetTenantLocator(httpc::Request& req, const std::string& value);

// The patch that adds X-APIGW-Tenant-ID and X-APIGW-Tenant-Locator from the context.
mwreqpatch::PatchFunc ClientMiddleware();

}  // namespace apigwhdr
