/*
 * Logs in once to the cluster's identity service, scoped to the configured domain, and wraps that
 * client in the OpenStack hub with fixed microversions. The HTTP client comes from the shared
 * builder without its repeat layer and with the OpenStack metrics middleware. The same client,
 * credentials and client options are captured in a scope function, so the hub can log in again
 * later for another scope. A parse error quotes only the redacted address.
 */
#include "connector/internal/unit/rootunit/setup_openstack.h"

#include <chrono>

#include "connector/internal/openstack/sdi/connector_settings.h"
#include "connector/internal/unit/rootunit/parse_address.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/redact.h"
#include "pkg/urlx/url.h"

namespace rootunit {

namespace {

// The microversions the connector's operations are written for.
const openstack::Microversion kMicroversions{
    .nova = "2.70",
    .cinder = "3.45",
    .placement = "1.32",
};

// Every login, whether the first one or a scoped one, gets the same options: operation metrics,
// the connector's retry and per-request timeouts, the endpoint choice and the builder's clock.
std::vector<sdi::ClientOption> ClientOptions(const config::Config& cfg,
                                             const std::shared_ptr<sdi::Metrics>& metrics,
                                             clocking::Clock* clock) {
  sdi::CommonEndpointOpts endpoints;
  // Empty: the client's default, the public endpoints (for test set-ups outside the cluster).
  if (!cfg.testing.openstack_public_endpoint) endpoints.availability = "internal";
  return {
      sdi::WithOperationMetrics(metrics),
      sdi::WithRetryOptions(sdi::ConnectorRetryOptions()),
      sdi::WithRequestTimeoutFactory(sdi::ConnectorRequestTimeouts()),
      sdi::WithCommonEndpointOpts(endpoints),
      sdi::WithClock(clock),
  };
}

}  // namespace

core::Result<OpenstackSetup> setupOpenstack(const core::Context& ctx, const unitenv::Env& env,
                                            const std::shared_ptr<sdi::Metrics>& metrics,
                                            const httpcx::ClientBuilder& hcb) {
  const config::Config& cfg = env.Config();
  const config::ZarnVeltClusterConfig& cluster = cfg.zarn_velt_cluster;

  httpc::Client http = hcb.WithNoRepeat().WithMetrics(sdi::NewMetricsMiddleware(metrics)).Build();
  std::vector<sdi::ClientOption> opts = ClientOptions(cfg, metrics, hcb.clock());

  auto url = ParseAddress(cluster.address, true);
  if (!url.ok()) {
    return core::Wrap(url.error(), "failed to parse openstack auth url " +
                                       strx::Quote(urlx::Redacted(cluster.address)));
  }

  sdi::Credentials creds;
  creds.username = cluster.username;
  creds.password = cluster.password;
  creds.domain_id = cluster.domain_id;
  // The configured domain both identifies the user and scopes the first token.
  creds.scope.domain_id = cluster.domain_id;

  auto client = sdi::Authenticate(ctx, *url, http, creds, opts);
  if (!client.ok()) {
    return core::Wrap(client.error(), "failed to authenticate with zarn velt cluster");
  }

  // Another scope (a tenant project): a login of its own with the same user and settings.
  openstack::ScopeFn scope_fn = [url = *url, http, creds, opts](
                                    const core::Context& ctx,
                                    const sdi::Scope& scope) -> core::Result<sdi::NewClientResult> {
    // Only the scope differs from the first login. The lambda owns its copies of the URL, client,
    // credentials and options, so it stays usable after this function returns.
    sdi::Credentials scoped = creds;
    scoped.scope = scope;
    return sdi::Authenticate(ctx, url, http, scoped, opts);
  };
  // Only the first login's close is returned. A scoped login made through `scope_fn` has a close
  // of its own.
  return OpenstackSetup{
      std::make_shared<openstack::hub>(client->client, kMicroversions, std::move(scope_fn)),
      client->close,
  };
}

}  // namespace rootunit
