#include "testing/clusterfake/sdi_env.h"

#include "connector/internal/httpcx/client_builder.h"
#include "pkg/logcore/context.h"
#include "pkg/repeatx/delay.h"

namespace tmtest {

SdiEnv::SdiEnv() : ctx(logcore::WithLogger(core::Context::Background(), logs.logger())) {
  keystone.AddService("compute", "nova", "/compute/v2.1");
}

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

httpc::Client SdiEnv::Http() const {
  return httpcx::ClientBuilder(clocking::Real()).WithNoRepeat().Build();
}

core::Result<sdi::Client> SdiEnv::Login(std::vector<sdi::ClientOption> opts,
                                        const sdi::Credentials* creds) {
  auto url = urlx::Parse(keystone.AuthURL());
  if (!url.ok()) return url.error();
  opts.insert(opts.begin(), sdi::WithClock(&clock));
  sdi::Credentials c = creds ? *creds : DomainCredentials();
  auto r = sdi::Authenticate(ctx, *url, Http(), c, std::move(opts));
  if (!r.ok()) return r.error();
  closers.push_back(r->close);
  return r->client;
}

std::vector<sdi::RetryOption> SdiEnv::ConnectorRetries() {
  using std::chrono::seconds;
  return {sdi::ExponentialBackoff(seconds(1), seconds(60), 2, 0),
          repeatx::SetErrorsTimeBudget(seconds(900))};
}

}  // namespace tmtest
