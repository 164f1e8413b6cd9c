// KPXStorageClient: the identity-provider calls of the panel, on top of a KPXClient (whose
// login, domains and cookies it offers too). Identifiers become exactly one path segment each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/app_info/app_info.h"
#include "pkg/kpx/kpx_client/client.h"
#include "pkg/kpx/kpx_client/http_client_for_kpx.h"
#include "pkg/kpx/kpx_client/records.h"

namespace kpx_client {

// The request body of `params`: its fields and "response_type" "code".
KPXIDPRequest NewIDPRequest(const IDPParams& params);

class KPXStorageClient : public KPXClient {
 public:
  explicit KPXStorageClient(KPXClient client) : KPXClient(std::move(client)) {}

  // Each call wraps every failure, kNotAuthenticated too, in its own message.
  // The identity providers of a domain. Error: "failed to fetch IDPs: <cause>".
  core::Result<std::vector<KPXIDPResponse>> Idps(const core::Context& ctx,
                                                 const std::string& domain_id) const;
  // One identity provider. Error: "failed to fetch IDP details: <cause>".
  core::Result<KPXIDPResponse> Idp(const core::Context& ctx, const std::string& domain_id,
                                   const std::string& idp_id) const;
  // Error: "failed to create IDP: <cause>".
  core::Result<KPXIDPResponse> CreateIdp(const core::Context& ctx, const std::string& domain_id,
                                         const IDPParams& params) const;
  // Error: "failed to update IDP: <cause>".
  core::Result<KPXIDPResponse> UpdateIdp(const core::Context& ctx, const std::string& domain_id,
                                         const std::string& idp_id, const IDPParams& params) const;
  // Removes the identity provider. Error: "failed to delete IDP: <cause>" (the panel's 404
  // stays recognisable with httperr::IsNotFound).
  core::Error DeleteIdp(const core::Context& ctx, const std::string& domain_id,
                        const std::string& idp_id) const;
};

struct StorageClientOptions {
  TLSOptions tls;
  // The panel's port; tests point it at a fake.
  std::string port = kPanelPort;
  // The clock of the HTTP client's time limits; nullptr: the real clock.
  clocking::Clock* clock = nullptr;
};

// A storage client of the panel at `address` over NewHTTPClientForKPX. Error:
// "failed to sanitize KPX address: <cause>".
core::Result<KPXStorageClient> NewKPXStorageClient(const app_info::AppInfo& app,
                                                   std::string_view address,
                                                   const StorageClientOptions& options = {});

}  // namespace kpx_client
