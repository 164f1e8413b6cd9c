/*
 * Logs sdi clients in against the Keystone fake and closes them when the environment ends. The
 * constructor routes the context's logging into the log capture and adds a compute service to the
 * fake's catalog. Each login builds a client against the fake's auth URL and keeps its close
 * function for the destructor.
 */
#include "testing/clusterfake/sdi_env.h"

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/openstack/sdi/connector_settings.h"
#include "pkg/logcore/context.h"
#include "pkg/repeatx/delay.h"
#include "pkg/urlx/url.h"

namespace tmtest {

// The header declares logs before ctx, so the capture exists when its logger is attached here.
SdiEnv::SdiEnv() : ctx(logcore::WithLogger(core::Context::Background(), logs.logger())) {
  keystone.AddService("compute", "nova", "/compute/v2.1");
}

// Clients are closed in the order they logged in.
SdiEnv::~SdiEnv() {
  for (auto& c : closers) c();
}

sdi::Credentials SdiEnv::DomainCredentials() const {
  clusterfake::Keystone::User u;
  sdi::Credentials c;
  c.username = u.name;
  c.password = core::Secret(u.password);
  c.domain_id = u.domain_id;
  c.scope.domain_id = u.domain_id;
  return c;
}

sdi::Credentials SdiEnv::ProjectCredentials(const std::string& project_id) const {
  sdi::Credentials c = DomainCredentials();
  // The scope is cleared first, so the token is scoped to the project alone and not also to the
  // domain.
  c.scope = {};
  c.scope.project_id = project_id;
  return c;
}

httpc::Client SdiEnv::Http() const {
  return httpcx::ClientBuilder(clocking::Real()).WithNoRepeat().Build();
}

core::Result<sdi::Client> SdiEnv::Login(std::vector<sdi::ClientOption> opts,
                                        const sdi::Credentials* creds) {
  auto url = urlx::Parse(keystone.AuthURL());
  if (!url.ok()) return url.error();
  // The fake clock goes first, ahead of the caller's options.
  opts.insert(opts.begin(), sdi::WithClock(&clock));
  sdi::Credentials c = creds ? *creds : DomainCredentials();
  auto r = sdi::Authenticate(ctx, *url, Http(), c, std::move(opts));
  if (!r.ok()) return r.error();
  closers.push_back(r->close);
  return r->client;
}

core::Result<sdi::Client> SdiEnv::LoginCounted(const std::shared_ptr<sdi::Metrics>& metrics,
                                               const sdi::Credentials* creds) {
  auto url = urlx::Parse(keystone.AuthURL());
  if (!url.ok()) return url.error();
  // A client of its own, not Http(), so that the metrics middleware sees every request; the only
  // option passed is the fake clock.
  httpc::Client http = httpcx::ClientBuilder(clocking::Real())
                           .WithNoRepeat()
                           .WithMetrics(sdi::NewMetricsMiddleware(metrics))
                           .Build();
  auto r = sdi::Authenticate(ctx, *url, http, creds ? *creds : DomainCredentials(),
                             {sdi::WithClock(&clock)});
  if (!r.ok()) return r.error();
  closers.push_back(r->close);
  return r->client;
}

std::set<std::string> SdiEnv::Counted(sdi::Metrics& metrics) {
  std::set<std::string> counted;
  for (const auto& family : metrics.Collect()) {
    // Only the request counter is read; a label that is missing leaves an empty part, and the set
    // keeps each method and endpoint once however often it was called.
    if (family.name != "http_requests_total") continue;
    for (const auto& m : family.metric) {
      std::string method, endpoint;
      for (const auto& l : m.label) {
        if (l.name == "method") method = l.value;
        if (l.name == "endpoint") endpoint = l.value;
      }
      counted.insert(method + " " + endpoint);
    }
  }
  return counted;
}

std::vector<sdi::RetryOption> SdiEnv::ConnectorRetries() { return sdi::ConnectorRetryOptions(); }

}  // namespace tmtest
