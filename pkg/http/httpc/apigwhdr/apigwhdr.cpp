/*
 * Carries a tenant id and locator in a request context and copies them into gateway headers; the
 * middleware reads what the With functions stored and calls the Set functions, leaving a header
 * the caller filled in untouched.
 */
#include "pkg/http/httpc/apigwhdr/apigwhdr.h"

namespace apigwhdr {

namespace {
const core::ContextKey<std::string> kTenantID{};
const core::ContextKey<std::string> kTenantLocator{};
constexpr const char* kTenantIDHeader = "X-APIGW-Tenant-ID";
constexpr const char* kTenantLocatorHeader = "X-APIGW-Tenant-Locator";
}  // namespace

std::string GetTenantID(const core::Context& ctx) {
  const std::string* v = ctx.Value(kTenantID);
  // An absent value reads as the empty string, which the middleware takes as nothing to send.
  return v ? *v : std::string();
}
std::string GetTenantLocator(const core::Context& ctx) {
  const std::string* v = ctx.Value(kTenantLocator);
  return v ? *v : std::string();
}
core::Context WithTenantID(const core::Context& ctx, std::string id) {
  return core::WithValue(ctx, kTenantID, std::move(id));
}
core::Context WithTenantLocator(const core::Context& ctx, std::string locator) {
  return core::WithValue(ctx, kTenantLocator, std::move(locator));
}

void SetTenantID(httpc::Request& req, const std::string& value) {
  if (value.empty()) {
    req.header.Del(kTenantIDHeader);
  } else {
    req.header.Set(kTenantIDHeader, value);
  }
}
void SetTenantLocator(httpc::Request& req, const std::string& value) {
  if (value.empty()) {
    req.header.Del(kTenantLocatorHeader);
  } else {
    req.header.Set(kTenantLocatorHeader, value);
  }
}

mwreqpatch::PatchFunc ClientMiddleware() {
  return [](const httpc::Request& req) -> core::Result<httpc::Request> {
    // The request is copied, so the caller's request keeps its own headers.
    httpc::Request r = req;
    std::string id = GetTenantID(r.ctx);
    // A header already on the request wins: a context id "t1" with a header "t2" still sends "t2".
    if (!id.empty() && r.header.Get(kTenantIDHeader).empty()) SetTenantID(r, id);
    std::string loc = GetTenantLocator(r.ctx);
    if (!loc.empty() && r.header.Get(kTenantLocatorHeader).empty()) SetTenantLocator(r, loc);
    return r;
  };
}

}  // namespace apigwhdr
