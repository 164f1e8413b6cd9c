// ClientFactories: the outbound clients that the controllers and the reconcilers build for one
// registration or one panel call. Every client is built anew for its operation from a copy of
// the daemon's client builder, with the configured registration client time-out (read at each
// call) and the controllers' client metrics; nothing is pooled or cached.
//
// The cloud clients authenticate with the registration's own OAuth client: every request first
// asks the identity provider for a new client-credentials token. A registration without client
// credentials gets an error that names it, and nothing is sent.
//
//   auto factories = std::make_shared<const controller::ClientFactories>(env, hcb, metrics, app,
//                                                                        panel_options);
//   auto zvms = factories->NewZarnVeltService(reg);   // client::ZarnVeltServicePtr
//   reconcile::Factories f = controller::NewReconcileFactories(factories);
#pragma once

#include <memory>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/logic/registration.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_metrics.h"
#include "connector/internal/unitenv/env.h"
#include "connector/service/client/zarn_velt_service.h"
#include "pkg/app_info/app_info.h"
#include "pkg/clients/accountsrv/api.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/kpx/kpx_client/storage_client.h"

namespace controller {

class ClientFactories {
 public:
  // `panel`: the TLS settings, port and clock of the panel's identity-provider client.
  ClientFactories(std::shared_ptr<const unitenv::Env> env, httpcx::ClientBuilder hcb,
                  std::shared_ptr<const ClientMetrics> metrics, app_info::AppInfo app,
                  kpx_client::StorageClientOptions panel);

  // The ZVMS client of `reg` at its datacenter URL + "/api/zarn_velt/v1", measured under
  // "zarnvelt-service" (its token requests too). Errors: "registration <uuid> has no client
  // id", "registration <uuid> has no client secret".
  core::Result<client::ZarnVeltServicePtr> NewZarnVeltService(const logic::Registration& reg) const;

  // The account-server API of `reg` at the platform URL of its datacenter URL, measured under
  // "bas" per endpoint. Errors: the two of NewZarnVeltService, "parse datacenter URL "<url>"
  // for registration <uuid>: <cause>".
  core::Result<accountsrv::API> NewAccountServer(const logic::Registration& reg) const;

  // The panel's identity-provider manager, logged in with the configured cluster user (one
  // login per call). Errors as idpmanager::NewKPXCluster gives them.
  core::Result<std::shared_ptr<const reconcile::KPXCluster>> NewKPXCluster(
      const core::Context& ctx) const;

 private:
  std::shared_ptr<const unitenv::Env> env_;
  httpcx::ClientBuilder hcb_;
  std::shared_ptr<const ClientMetrics> metrics_;
  app_info::AppInfo app_;
  kpx_client::StorageClientOptions panel_;
};

// The identity provider's client of the device flow at `datacenter_url`: no credentials (the
// flow needs none), the configured registration client time-out, measured under "bas".
backup_account_server::BackupAccountServerPtr newBASClient(const unitenv::Env& env,
                                                           const httpcx::ClientBuilder& hcb,
                                                           const ClientMetrics& metrics,
                                                           const std::string& datacenter_url);

// The ZVMS client at `datacenter_url` that sends `access_token` with every request, never
// renewed (the token of an operator's approval), with the builder's own time-out, measured
// under "zarnvelt-service".
client::ZarnVeltServicePtr createZarnVeltServiceClient(const httpcx::ClientBuilder& hcb,
                                                       const ClientMetrics& metrics,
                                                       const std::string& datacenter_url,
                                                       core::Secret access_token);

// The three factories as the reconcilers take them; they keep `factories`.
reconcile::Factories NewReconcileFactories(std::shared_ptr<const ClientFactories> factories);

}  // namespace controller
