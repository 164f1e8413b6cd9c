/*
 * Builds account server tenant links and performs the tenant GET. NewAPI wraps the endpoint with
 * metrics, Tenants appends "tenants", and Tenant adds the id as one named segment. Get decodes a
 * 200 JSON body into TenantData and hands any other status to common::UnexpectedStatus.
 */
#include "pkg/clients/accountsrv/api.h"

#include <optional>

#include "pkg/clients/accountsrv/internal/common/unexpected_status.h"
#include "pkg/clients/endpoint/response_json.h"
#include "pkg/clients/endpointmetrics/endpointmetrics.h"

namespace accountsrv {

urlx::URL PlatformURL(const urlx::URL& dc) {
  urlx::URL base = dc;
  if (base.path.empty() || base.path.back() != '/') base.path += '/';
  urlx::URL ref;
  ref.path = "api/2/";
  return base.ResolveReference(ref);
}

API NewAPI(httpc::Client http, const urlx::URL& root) {
  return API(
      endpoint::Endpoint(std::move(http), root).WithWrap(endpointmetrics::NewEndpointWrap()));
}

TenantListLink API::Tenants() const {
  return TenantListLink(root_.WithJoinedPath({"tenants"}), *this);
}

TenantLink TenantListLink::Tenant(const std::string& id) const {
  return TenantLink(e_.WithJoinedNamedPath("*", {id}), api_);
}

core::Result<Tenant> TenantLink::Get(const core::Context& ctx, bool allow_deleted) const {
  // Only the request built here carries the query; the link's own endpoint stays unchanged.
  endpoint::Endpoint e = allow_deleted ? e_.WithQueryParameter("allow_deleted", {"true"}) : e_;
  TenantData data;
  core::Error err = e.With("GET")
                        .Case({200})
                        .Then({endpoint::ResponseBodyJSON(&data)})
                        .Default(common::UnexpectedStatus)
                        .PerformRequest(ctx);
  if (err) return err;
  return Tenant{*this, std::move(data)};
}

}  // namespace accountsrv
