// SdiEnv: a Keystone fake on a loopback server, a fake clock, a log capture and the means to
// log in an sdi::Client against them, for the tests of the OpenStack client and its facades.
//
//   tmtest::SdiEnv env;
//   auto c = env.Login({sdi::WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
//   ASSERT_OK(c);
//   env.keystone.Route("GET", "/v3/projects/{id}", ...);
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/metrics.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/core/context.h"
#include "testing/clusterfake/keystone.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"

namespace tmtest {

struct SdiEnv {
  SdiEnv();
  ~SdiEnv();

  // The connector's credentials of the fake's user, scoped to the user's domain.
  sdi::Credentials DomainCredentials() const;
  // The same user scoped to `project_id` (block storage is reached with a project's token).
  sdi::Credentials ProjectCredentials(const std::string& project_id = "p-admin") const;
  // An HTTP client without retries (as the OpenStack clients have).
  httpc::Client Http() const;
  // sdi::Authenticate against the fake with `creds` (DomainCredentials when empty), the
  // fake clock and `opts`; the client is closed when the environment ends.
  core::Result<sdi::Client> Login(std::vector<sdi::ClientOption> opts = {},
                                  const sdi::Credentials* creds = nullptr);

  // Login whose HTTP client counts every request in `metrics` under its operation's name, as
  // the connector's clients do.
  core::Result<sdi::Client> LoginCounted(const std::shared_ptr<sdi::Metrics>& metrics,
                                         const sdi::Credentials* creds = nullptr);
  // "<method> <endpoint>" of every request counted in `metrics`.
  static std::set<std::string> Counted(sdi::Metrics& metrics);

  // The back-off of the connector itself (sdi::ConnectorRetryOptions): 1 s doubling to 60 s,
  // no jitter, within 900 s.
  static std::vector<sdi::RetryOption> ConnectorRetries();

  clocking::FakeClock clock;
  httpfake::Server server;
  clusterfake::Keystone keystone{server, &clock};
  LogCapture logs;
  core::Context ctx;
  std::vector<sdi::CloseFunc> closers;
};

}  // namespace tmtest
