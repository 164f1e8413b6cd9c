// The client of the account server's API version 2: the tenant hierarchy of the cloud. Links
// are values that build requests; building one sends nothing and cannot fail.
//
//   accountsrv::API api = accountsrv::NewAPI(http, accountsrv::PlatformURL(dc));
//   auto tenant = api.Tenants().Tenant(id).Get(ctx, false);  // GET <dc>/api/2/tenants/<id>
#pragma once

#include <string>

#include "pkg/clients/accountsrv/tenant.h"
#include "pkg/clients/endpoint/endpoint.h"

namespace accountsrv {

class TenantListLink;

class API {
 public:
  explicit API(endpoint::Endpoint root) : root_(std::move(root)) {}
  TenantListLink Tenants() const;
  const endpoint::Endpoint& Root() const { return root_; }

 private:
  endpoint::Endpoint root_;
};

class TenantLink;

class TenantListLink {
 public:
  TenantListLink(endpoint::Endpoint e, API api) : e_(std::move(e)), api_(std::move(api)) {}
  // The tenant at <collection>/<id>; all tenants share the metrics endpoint name ".../*".
  TenantLink Tenant(const std::string& id) const;

 private:
  endpoint::Endpoint e_;
  API api_;
};

struct Tenant;

class TenantLink {
 public:
  TenantLink(endpoint::Endpoint e, API api) : e_(std::move(e)), api_(std::move(api)) {}

  // Reads the tenant. `allow_deleted` adds "allow_deleted=true", so that a deleted tenant is
  // found too. A status other than 200 gives an httperr::StatusError.
  core::Result<Tenant> Get(const core::Context& ctx, bool allow_deleted) const;

  const endpoint::Endpoint& Endpoint() const { return e_; }
  const API& Api() const { return api_; }

 private:
  endpoint::Endpoint e_;
  API api_;
};

struct Tenant {
  TenantLink link;
  TenantData data;
};

// The API root of a datacenter URL: "api/2/" resolved against it, with "/" appended to its path
// first (query and fragment are dropped).
urlx::URL PlatformURL(const urlx::URL& dc);

// The API over `http` at `root`; every call is measured under its endpoint's name.
API NewAPI(httpc::Client http, const urlx::URL& root);

}  // namespace accountsrv
