/*
 * Builds each outbound client anew for a single operation, from a copy of the stored builder that
 * takes the configured registration time-out and one of the ClientMetrics series. The two cloud
 * factories first reject a registration without usable OAuth credentials. They then build an HTTP
 * client, and a per-request token issuer that reaches the datacenter's backup account server.
 * NewKPXCluster logs in to the panel through idpmanager and hides the manager behind panelIdps,
 * which forwards every reconcile::KPXCluster call unchanged. NewReconcileFactories turns the three
 * member factories into the callables the reconcilers take.
 */
#include "connector/internal/unit/ctrlapiunit/controller/client_factories.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "connector/internal/idp-manager/kpx_cluster.h"
#include "pkg/clients/authorized_http_client/authorized_http_client.h"
#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/korvane/token_provider/token_issuer/token_issuer.h"
#include "pkg/korvane/token_provider/token_provider.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/url.h"

namespace controller {
namespace {

// Both cloud clients need the registration's own OAuth client.
core::Error CheckCredentials(const logic::Registration& reg) {
  // An absent and an empty value are both rejected. The id is checked first, so a registration
  // lacking both reports only the missing client id.
  if (!reg.client_id || reg.client_id->empty()) {
    return core::New(fmt::format("registration {} has no client id", reg.uuid.String()));
  }
  if (!reg.client_secret || reg.client_secret->empty()) {
    return core::New(fmt::format("registration {} has no client secret", reg.uuid.String()));
  }
  // A default Error is the success value; callers test it with `if (core::Error err = ...)`.
  return {};
}

// A builder copy that measures its requests in `metrics`: per endpoint where the request's
// context names one, otherwise under "*".
httpcx::ClientBuilder Metered(const httpcx::ClientBuilder& hcb,
                              const std::shared_ptr<httpmetrics::Metrics>& metrics) {
  // WithMetrics is called on a const builder, so `hcb` is left unchanged and only the returned
  // copy is metered.
  return hcb.WithMetrics(endpointmetrics::NewMiddleware(endpointmetrics::Metrics(metrics)));
}

// A new client-credentials token of the registration for every request, fetched over `http`.
authorized_http_client::TokenProviderPtr TokenPerRequest(const logic::Registration& reg,
                                                         http_client::ClientPtr http) {
  // Dereferences both optionals, so callers must run CheckCredentials first. The issuer's token
  // requests travel over `http` itself, so they are timed and metered with whatever that client
  // carries.
  auto credentials = std::make_shared<const backup_account_server::ClientCredentials>(
      *reg.client_id, *reg.client_secret);
  return std::make_shared<const token_issuer::Issuer>(
      std::move(credentials), backup_account_server::NewHTTPClient(reg.datacenter_url, http));
}

// The panel's identity-provider manager as the reconcilers see it.
class panelIdps final : public reconcile::KPXCluster {
 public:
  // Takes the logged-in manager by value and keeps it for the adapter's lifetime.
  explicit panelIdps(idpmanager::KPXCluster manager) : manager_(std::move(manager)) {}

  core::Error AddTenantToGroup(const core::Context& ctx, const std::string& domain_name,
                               const std::string& idp_id, const uuidx::UUID& tenant_id,
                               const std::string& group_name) const override {
    return manager_.AddTenantToGroup(ctx, domain_name, idp_id, tenant_id, group_name);
  }
  core::Error AddOwnerRule(const core::Context& ctx, const std::string& domain_name,
                           const std::string& idp_id,
                           const uuidx::UUID& owner_tenant_id) const override {
    return manager_.AddOwnerRule(ctx, domain_name, idp_id, owner_tenant_id);
  }
  core::Result<std::string> CreateIdp(const core::Context& ctx,
                                      const idpmanager::IdpConfig& config) const override {
    return manager_.CreateIdp(ctx, config);
  }
  core::Result<idpmanager::IdpDetails> FindIdp(const core::Context& ctx,
                                               const std::string& domain_name,
                                               const std::string& name) const override {
    return manager_.FindIdp(ctx, domain_name, name);
  }
  core::Result<idpmanager::IdpDetails> FindIdpByID(const core::Context& ctx,
                                                   const std::string& domain_name,
                                                   const std::string& id) const override {
    return manager_.FindIdpByID(ctx, domain_name, id);
  }
  core::Result<idpmanager::IdpDetails> FindIdpByIssuer(const core::Context& ctx,
                                                       const std::string& domain_name,
                                                       const std::string& issuer) const override {
    return manager_.FindIdpByIssuer(ctx, domain_name, issuer);
  }
  core::Error UpdateIdpClient(const core::Context& ctx, const std::string& domain_name,
                              const std::string& idp_id, const std::string& client_id,
                              const core::Secret& client_secret) const override {
    return manager_.UpdateIdpClient(ctx, domain_name, idp_id, client_id, client_secret);
  }
  core::Error DeleteIdp(const core::Context& ctx, const std::string& domain_name,
                        const std::string& idp_id) const override {
    return manager_.DeleteIdp(ctx, domain_name, idp_id);
  }

 private:
  // Every override is const, so each forwarded call needs a const method on this member.
  idpmanager::KPXCluster manager_;
};

}  // namespace

// Only stores its arguments. The config behind `env_` is read at each factory call, so later
// config changes reach the next client built.
ClientFactories::ClientFactories(std::shared_ptr<const unitenv::Env> env, httpcx::ClientBuilder hcb,
                                 std::shared_ptr<const ClientMetrics> metrics,
                                 app_info::AppInfo app, kpx_client::StorageClientOptions panel)
    : env_(std::move(env)),
      hcb_(std::move(hcb)),
      metrics_(std::move(metrics)),
      app_(std::move(app)),
      panel_(std::move(panel)) {}

core::Result<client::ZarnVeltServicePtr> ClientFactories::NewZarnVeltService(
    const logic::Registration& reg) const {
  // Returns before any builder or client exists, so a rejected registration causes no network
  // traffic.
  if (core::Error err = CheckCredentials(reg)) return err;
  // The time-out is set before metering. Both steps yield copies, so `hcb_` stays the untouched
  // template shared by all calls.
  const httpcx::ClientBuilder hcb = Metered(
      hcb_.WithTimeout(env_->Config().registration.client_timeout), metrics_->ZarnVeltService());
  // This one client carries both the ZVMS calls and the token issuer's requests. The token POSTs
  // are therefore counted under the ZVMS metrics, and nothing goes to the BAS series.
  http_client::ClientPtr http = http_client::NewFromHTTPClient(hcb.Build());
  return client::NewAuthorized(reg.datacenter_url, http, TokenPerRequest(reg, http));
}

core::Result<accountsrv::API> ClientFactories::NewAccountServer(
    const logic::Registration& reg) const {
  if (core::Error err = CheckCredentials(reg)) return err;
  // Parsing comes after the credential check, so a registration that fails both reports the
  // credential error.
  auto dc = urlx::Parse(reg.datacenter_url);
  if (!dc.ok()) {
    return core::Wrap(dc.error(), fmt::format("parse datacenter URL {} for registration {}",
                                              strx::Quote(reg.datacenter_url), reg.uuid.String()));
  }
  const httpcx::ClientBuilder hcb =
      Metered(hcb_.WithTimeout(env_->Config().registration.client_timeout), metrics_->BAS());
  // The token requests go without the authorization stage: they carry the client's own
  // credentials.
  auto provider = TokenPerRequest(reg, http_client::NewFromHTTPClient(hcb.Build()));
  // The lambda copies the provider's shared pointer, which keeps the issuer alive as long as the
  // built client.
  httpc::Client http =
      hcb.WithAuthMiddleware([provider](httpc::Sender next) {
           return authorized_http_client::AuthorizedRoundTripper(std::move(next), provider, "");
         })
          .Build();
  // The API's base URL is derived from the parsed datacenter URL and not from the raw string.
  return accountsrv::NewAPI(std::move(http), accountsrv::PlatformURL(*dc));
}

core::Result<std::shared_ptr<const reconcile::KPXCluster>> ClientFactories::NewKPXCluster(
    const core::Context& ctx) const {
  // Address, username and password are read on every call. A changed password therefore applies to
  // the next NewKPXCluster.
  const config::ZarnVeltClusterConfig& cluster = env_->Config().zarn_velt_cluster;
  // Each call performs its own panel login; nothing is reused between calls.
  auto manager = idpmanager::NewKPXCluster(ctx, cluster.address, cluster.username, cluster.password,
                                           app_, panel_);
  // Login and connection errors are passed up unwrapped.
  if (!manager.ok()) return manager.error();
  // The explicit conversion to the base pointer makes the value match the Result's declared type.
  return std::shared_ptr<const reconcile::KPXCluster>(
      std::make_shared<const panelIdps>(std::move(*manager)));
}

// Builds no token provider and runs no credential check; only the time-out and BAS metering are
// applied.
backup_account_server::BackupAccountServerPtr newBASClient(const unitenv::Env& env,
                                                           const httpcx::ClientBuilder& hcb,
                                                           const ClientMetrics& metrics,
                                                           const std::string& datacenter_url) {
  const httpcx::ClientBuilder b =
      Metered(hcb.WithTimeout(env.Config().registration.client_timeout), metrics.BAS());
  return backup_account_server::NewHTTPClient(datacenter_url,
                                              http_client::NewFromHTTPClient(b.Build()));
}

// Applies no time-out, so the caller's builder decides how long requests may take.
client::ZarnVeltServicePtr createZarnVeltServiceClient(const httpcx::ClientBuilder& hcb,
                                                       const ClientMetrics& metrics,
                                                       const std::string& datacenter_url,
                                                       core::Secret access_token) {
  http_client::ClientPtr http =
      http_client::NewFromHTTPClient(Metered(hcb, metrics.ZarnVeltService()).Build());
  // The constant provider returns the same token on every request; an expired token is never
  // replaced.
  return client::NewAuthorized(datacenter_url, std::move(http),
                               token_provider::NewConstTokenProvider(std::move(access_token)));
}

// Each callable holds its own copy of `factories`, which keeps the object alive for as long as any
// of them exists.
reconcile::Factories NewReconcileFactories(std::shared_ptr<const ClientFactories> factories) {
  reconcile::Factories f;
  f.account_server = [factories](const logic::Registration& reg) {
    return factories->NewAccountServer(reg);
  };
  f.zarnvelt_service = [factories](const logic::Registration& reg) {
    return factories->NewZarnVeltService(reg);
  };
  f.kpx_cluster = [factories](const core::Context& ctx) { return factories->NewKPXCluster(ctx); };
  return f;
}

}  // namespace controller
