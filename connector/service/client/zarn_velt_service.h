// ZarnVeltService: the client of the Zarn Velt management service (ZVMS): the cluster's
// registration with a partner, its identity-provider client, VA redeploys and usage reports.
// Every operation is one REST call under the caller's context; nothing is retried or cached
// here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/service/client/records.h"
#include "pkg/clients/authorized_http_client/token_provider.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/clients/rest_client/rest_client.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace client {

// The path of the service below the datacenter URL.
inline constexpr std::string_view kBasePath = "/api/zarn_velt/v1";

// What usage reporting needs of the service.
class ZarnVeltServiceUsageReporting {
 public:
  virtual ~ZarnVeltServiceUsageReporting() = default;
  // PUT /registrations/<id>/usages. Items of the answer that carry an error fail the whole
  // report: their errors are joined, one per line, under "failed to update tenants usages: ",
  // and the answer is empty.
  virtual core::Result<UsagesUpdateResponse> UpdateUsages(
      const core::Context& ctx, const uuidx::UUID& registration_id,
      const std::vector<UsagesUpdateRequestItem>& items) const = 0;
};

// The header of the two creates below: the service answers a request that repeats a key it
// has seen with what it answered the first, instead of making a second one. The client's retry
// repeats a request whose answer was lost or came after its time-out; the key makes that repeat
// safe. One key per intent: the same for every try of it, a new one for a new intent.
inline constexpr char kIdempotencyKeyHeader[] = "Idempotency-Key";

class ZarnVeltService : public ZarnVeltServiceUsageReporting {
 public:
  // POST /infras/<id>/va/redeploy, under `idempotency_key` (kIdempotencyKeyHeader).
  virtual core::Result<RedeployVAResponse> RedeployVA(const core::Context& ctx,
                                                      const uuidx::UUID& infra_id,
                                                      const std::string& tenant_uuid,
                                                      const std::string& idempotency_key) const = 0;
  // POST /registrations, under `idempotency_key` (kIdempotencyKeyHeader). The registration is
  // sent as given (see RegistrationSpec::Validate).
  virtual core::Result<ClusterRegistration> RegisterCluster(
      const core::Context& ctx, const RegistrationSpec& registration,
      const std::string& idempotency_key) const = 0;
  // DELETE /registrations/<id>.
  virtual core::Error UnRegisterCluster(const core::Context& ctx,
                                        const uuidx::UUID& registration_id) const = 0;
  // PATCH /registrations/<id>.
  virtual core::Error UpdateCluster(const core::Context& ctx, const uuidx::UUID& registration_id,
                                    const ClusterSpec& cluster) const = 0;
  // POST /registrations/<id>/idp.
  virtual core::Result<IDPClientCredentials> UpdateClusterIDP(
      const core::Context& ctx, const uuidx::UUID& registration_id,
      const UpdateClusterIDPArgs& args) const = 0;
};

using ZarnVeltServicePtr = std::shared_ptr<const ZarnVeltService>;

// A client of the service at `base_url` (the datacenter URL and kBasePath) over `rest`.
ZarnVeltServicePtr New(std::string base_url, rest_client::ClientPtr rest);

// The usual chain: REST over JSON over an authorized client (a bearer token from `provider`
// on every call) over `http`, for the service of the datacenter at `datacenter_url`.
ZarnVeltServicePtr NewAuthorized(const std::string& datacenter_url, http_client::ClientPtr http,
                                 authorized_http_client::TokenProviderPtr provider);

}  // namespace client
